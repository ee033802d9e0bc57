// The Plexa extension: starts plexac-lsp over stdio for the language's files,
// hands it the settings (and the password from the secret storage), and gives
// the user the commands, the status bar item and the compile progress.
import * as cp from 'child_process';
import * as fs from 'fs';
import * as path from 'path';
import * as vscode from 'vscode';
import {
  CloseAction,
  DidChangeConfigurationNotification,
  ErrorAction,
  ExecuteCommandRequest,
  LanguageClient,
  LanguageClientOptions,
  LogMessageNotification,
  MessageType,
  RevealOutputChannelOn,
  ShowMessageNotification,
  WorkDoneProgress,
  WorkDoneProgressBegin,
  WorkDoneProgressReport,
  WorkDoneProgressEnd,
} from 'vscode-languageclient/node';
import { Connection, connectionAfter } from './status';

const passwordKey = 'plexac.password';

// The files plexac-lsp compiles on open and save (include files are not).
const compiledExtensions = new Set(['.prw', '.prg', '.prx', '.kwh', '.kwl', '.kww', '.mzsq']);

function isCompiled(uri: vscode.Uri): boolean {
  return uri.scheme === 'file' && compiledExtensions.has(path.extname(uri.fsPath).toLowerCase());
}

// The settings that plexac-lsp takes as initializationOptions, and again with
// workspace/didChangeConfiguration. What is not set is left out, so that
// PLEXAC_* and .plexac apply.
export function serverSettings(): Record<string, unknown> {
  const config = vscode.workspace.getConfiguration('plexac');
  const settings: Record<string, unknown> = {};
  for (const key of ['server', 'environment', 'user', 'build']) {
    const value = config.get<string>(key);
    if (value) settings[key] = value;
  }
  const port = config.get<number | null>('port');
  if (typeof port === 'number') settings.port = port;
  const include = config.get<string[]>('include') ?? [];
  if (include.length > 0) {
    const base = workspaceFolder()?.fsPath;
    settings.include = include.map((f) => (path.isAbsolute(f) || !base ? f : path.join(base, f)));
  }
  // Passed only when the user set it somewhere, so that the lower layers apply otherwise.
  const incremental = config.inspect<boolean>('incremental');
  const chosen =
    incremental?.workspaceFolderValue ?? incremental?.workspaceValue ?? incremental?.globalValue;
  if (typeof chosen === 'boolean') settings.incremental = chosen;
  if (config.get<boolean>('passwordEmpty')) settings.passwordEmpty = true;
  return settings;
}

function workspaceFolder(): vscode.Uri | undefined {
  return vscode.workspace.workspaceFolders?.[0]?.uri;
}

// The executable: plexac.path, or plexac-lsp found on PATH.
function serverExecutable(): { file?: string; why?: string } {
  const configured = vscode.workspace.getConfiguration('plexac').get<string>('path');
  if (configured) {
    try {
      fs.accessSync(configured, fs.constants.X_OK);
      return { file: configured };
    } catch {
      return { why: `plexac.path is "${configured}", which is not an executable file` };
    }
  }
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, 'plexac-lsp');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return { file };
    } catch {
      // not in this folder
    }
  }
  return { why: 'plexac-lsp is not on PATH; install it or set plexac.path' };
}

function messageKind(type: number): string {
  return ['', 'Error', 'Warning', 'Info', 'Log', 'Debug'][type] ?? String(type);
}

class Extension {
  private client: LanguageClient | undefined;
  private connection: Connection = { kind: 'starting' };
  private stoppedWhy: string | undefined;
  private readonly awaited = new Set<string>();  // saved sources whose diagnostics are due
  private commandsRunning = 0;
  private stopping = false;
  private readonly output: vscode.OutputChannel;
  private readonly status: vscode.StatusBarItem;

  constructor(private readonly context: vscode.ExtensionContext) {
    this.output = vscode.window.createOutputChannel('Plexa');
    this.status = vscode.window.createStatusBarItem('plexac.status', vscode.StatusBarAlignment.Left, 0);
    this.status.name = 'Plexa';
    this.status.command = 'plexa.showOutput';
    context.subscriptions.push(this.output, this.status);
    this.showStatus();
    this.status.show();
  }

  async start(): Promise<void> {
    const executable = serverExecutable();
    if (!executable.file) {
      this.setConnection({ kind: 'disconnected', reason: executable.why! });
      this.output.appendLine(`Not started: ${executable.why}.`);
      void vscode.window.showErrorMessage(`Plexa: ${executable.why}.`);
      return;
    }
    const password = await this.context.secrets.get(passwordKey);
    const env = { ...process.env };
    if (password !== undefined) env.PLEXAC_PASSWORD = password;
    const cwd = workspaceFolder()?.fsPath;
    this.stoppedWhy = undefined;
    this.stopping = false;
    this.awaited.clear();
    this.setConnection({ kind: 'starting' });
    this.output.appendLine(`Starting ${executable.file}.`);

    const serverOptions = async (): Promise<cp.ChildProcess> => {
      const child = cp.spawn(executable.file!, ['--stdio'], { cwd, env });
      let lastLine = '';
      child.stderr?.on('data', (chunk: Buffer) => {
        const text = chunk.toString();
        this.output.append(text);
        const lines = text.split('\n').filter((l) => l.trim() !== '');
        if (lines.length > 0) lastLine = lines[lines.length - 1];
      });
      child.on('error', (e) => {
        this.stoppedWhy = e.message;
      });
      child.on('exit', (code, signal) => {
        if (this.stoppedWhy) return;
        const how = signal ? `was ended by ${signal}` : `ended with status ${code}`;
        this.stoppedWhy = lastLine ? `${how}: ${lastLine}` : how;
      });
      return child;
    };

    const clientOptions: LanguageClientOptions = {
      documentSelector: [{ scheme: 'file', language: 'plexa' }],
      initializationOptions: serverSettings(),
      outputChannel: this.output,
      revealOutputChannelOn: RevealOutputChannelOn.Never, // the status bar item opens it
      errorHandler: {
        error: () => ({ action: ErrorAction.Continue, handled: true }),
        closed: () => {
          // The reason (the exit status, the last line on standard error)
          // comes with the process's exit, a moment after the stream closes.
          setTimeout(() => this.serverWentAway(client), 200);
          return { action: CloseAction.DoNotRestart, handled: true };
        },
      },
      middleware: {
        didOpen: (document, next) => {
          this.awaitDiagnostics(document.uri);
          return next(document);
        },
        didSave: (document, next) => {
          this.awaitDiagnostics(document.uri);
          return next(document);
        },
        handleDiagnostics: (uri, diagnostics, next) => {
          if (this.awaited.delete(uri.toString())) this.showStatus();
          next(uri, diagnostics);
        },
      },
    };

    const client = new LanguageClient('plexac', 'Plexa', serverOptions, clientOptions);
    this.client = client;
    client.onNotification(LogMessageNotification.type, (p) => {
      this.output.appendLine(`[${messageKind(p.type)}] ${p.message}`);
      this.serverSaid(p.message);
    });
    client.onNotification(ShowMessageNotification.type, (p) => {
      this.output.appendLine(`[${messageKind(p.type)}] ${p.message}`);
      this.serverSaid(p.message);
      const show =
        p.type === MessageType.Error
          ? vscode.window.showErrorMessage
          : p.type === MessageType.Warning
            ? vscode.window.showWarningMessage
            : vscode.window.showInformationMessage;
      void show(p.message);
    });
    try {
      await client.start();
    } catch (e) {
      this.client = undefined;
      const why = this.stoppedWhy ?? (e instanceof Error ? e.message : String(e));
      this.setConnection({ kind: 'disconnected', reason: `plexac-lsp did not start: ${why}` });
      void vscode.window.showErrorMessage(`Plexa: plexac-lsp did not start: ${why}`);
    }
  }

  async stop(): Promise<void> {
    const client = this.client;
    this.client = undefined;
    this.stopping = true;
    if (client) {
      try {
        await client.stop(5000);
      } catch {
        // a server that does not answer is ended by the client
      }
    }
  }

  async restart(): Promise<void> {
    await this.stop();
    await this.start();
  }

  // The one message when the server process goes away by itself (not when
  // it was stopped, or when a restart has replaced it).
  private serverWentAway(client: LanguageClient): void {
    if (this.stopping || this.client !== client) return;
    this.client = undefined;
    const why = this.stoppedWhy ?? 'its connection to the editor closed';
    this.awaited.clear();
    this.setConnection({ kind: 'disconnected', reason: `plexac-lsp stopped: ${why}` });
    void vscode.window
      .showErrorMessage(`Plexa: plexac-lsp stopped: ${why}.`, 'Restart Server', 'Show Output')
      .then((choice) => {
        if (choice === 'Restart Server') void this.restart();
        if (choice === 'Show Output') this.output.show(true);
      });
  }

  settingsChanged(event: vscode.ConfigurationChangeEvent): void {
    if (!event.affectsConfiguration('plexac')) return;
    if (event.affectsConfiguration('plexac.path') || !this.client) {
      void this.restart();
      return;
    }
    void this.client.sendNotification(DidChangeConfigurationNotification.type, {
      settings: { plexac: serverSettings() },
    });
  }

  async setPassword(): Promise<void> {
    const password = await vscode.window.showInputBox({
      title: 'Plexa: Set Password',
      prompt:
        'The password of the Plexa user, kept in VS Code\'s secret storage. Empty: forget it and use PLEXAC_PASSWORD.',
      password: true,
      ignoreFocusOut: true,
    });
    if (password === undefined) return;
    if (password === '') {
      await this.context.secrets.delete(passwordKey);
    } else {
      await this.context.secrets.store(passwordKey, password);
    }
    // The server takes the password from its environment, at start.
    await this.restart();
  }

  async compileFile(uri?: vscode.Uri): Promise<void> {
    const target = uri ?? vscode.window.activeTextEditor?.document.uri;
    if (!target || target.scheme !== 'file') {
      void vscode.window.showWarningMessage('Plexa: Compile File needs a file.');
      return;
    }
    const open = vscode.workspace.textDocuments.find((d) => d.uri.toString() === target.toString());
    if (open?.isDirty) await open.save();
    await this.runCommand('plexac.compileFiles', [target.toString()], path.basename(target.fsPath));
  }

  async compileFolder(uri?: vscode.Uri): Promise<void> {
    let target = uri;
    if (!target) {
      const folders = vscode.workspace.workspaceFolders ?? [];
      target =
        folders.length > 1
          ? (await vscode.window.showWorkspaceFolderPick({ placeHolder: 'The folder to compile' }))?.uri
          : folders[0]?.uri;
    }
    if (!target) {
      void vscode.window.showWarningMessage('Plexa: Compile Folder needs a folder.');
      return;
    }
    await vscode.workspace.saveAll(false);
    await this.runCommand('plexac.compileFolder', [target.toString()], path.basename(target.fsPath));
  }

  // One compile command of the server, with its progress in a notification
  // whose Cancel button cancels the server's work.
  private async runCommand(command: string, args: string[], what: string): Promise<void> {
    const client = this.client;
    if (!client || !client.isRunning()) {
      void vscode.window.showErrorMessage('Plexa: plexac-lsp is not running; see Plexa: Show Output.');
      return;
    }
    const token = `plexa-${Date.now()}-${Math.random().toString(36).slice(2)}`;
    this.commandsRunning += 1;
    this.showStatus();
    try {
      const result = await vscode.window.withProgress(
        { location: vscode.ProgressLocation.Notification, title: `Plexa: compiling ${what}`, cancellable: true },
        async (progress, cancel) => {
          let done = 0;
          const listener = client.onProgress(
            WorkDoneProgress.type,
            token,
            (value: WorkDoneProgressBegin | WorkDoneProgressReport | WorkDoneProgressEnd) => {
              if (value.kind === 'end') return;
              const percentage = value.percentage ?? done;
              const message = value.message ? path.basename(value.message) : undefined;
              progress.report({ message, increment: Math.max(0, percentage - done) });
              done = Math.max(done, percentage);
            },
          );
          try {
            return await client.sendRequest(
              ExecuteCommandRequest.type,
              { command, arguments: args, workDoneToken: token },
              cancel,
            );
          } finally {
            listener.dispose();
          }
        },
      );
      const r = result as
        | { compiled?: number; upToDate?: number; errors?: number; warnings?: number }
        | null;
      const upToDate = r?.upToDate ? `${r.upToDate} up to date, ` : '';
      const text = `Plexa: ${what}: ${r?.compiled ?? 0} compiled, ${upToDate}${r?.errors ?? 0} errors, ${r?.warnings ?? 0} warnings.`;
      this.output.appendLine(text);
      void vscode.window.showInformationMessage(text);
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      this.output.appendLine(`Plexa: ${what}: ${why}`);
      if (/cancel/i.test(why)) {
        void vscode.window.showInformationMessage(`Plexa: compiling ${what} was cancelled.`);
      } else {
        void vscode.window.showErrorMessage(`Plexa: compiling ${what} failed: ${why}`);
      }
    } finally {
      this.commandsRunning -= 1;
      this.showStatus();
    }
  }

  showOutput(): void {
    this.output.show(true);
  }

  private awaitDiagnostics(uri: vscode.Uri): void {
    if (!isCompiled(uri) || this.connection.kind === 'disconnected') return;
    this.awaited.add(uri.toString());
    this.showStatus();
  }

  private serverSaid(text: string): void {
    const next = connectionAfter(text, this.connection);
    if (next) this.setConnection(next);
  }

  private setConnection(connection: Connection): void {
    this.connection = connection;
    if (connection.kind === 'disconnected') this.awaited.clear();
    this.showStatus();
  }

  private showStatus(): void {
    const c = this.connection;
    const compiling = this.awaited.size + this.commandsRunning;
    this.status.backgroundColor = undefined;
    if (c.kind === 'disconnected') {
      const short = c.reason.length > 60 ? `${c.reason.slice(0, 57)}...` : c.reason;
      this.status.text = `$(error) Plexa: disconnected (${short})`;
      this.status.tooltip = `Plexa: disconnected: ${c.reason}\nClick for the output.`;
      this.status.backgroundColor = new vscode.ThemeColor('statusBarItem.errorBackground');
    } else if (compiling > 0) {
      this.status.text = `$(sync~spin) Plexa: compiling ${compiling}`;
      this.status.tooltip = `Plexa: compiling ${compiling} (${this.describe()})`;
    } else if (c.kind === 'connected') {
      this.status.text = `$(check) Plexa: ${c.address}/${c.environment}`;
      this.status.tooltip = `Plexa: connected to ${c.address}, environment ${c.environment}\nClick for the output.`;
    } else {
      this.status.text = '$(sync~spin) Plexa: connecting';
      this.status.tooltip = 'Plexa: plexac-lsp is starting or connecting';
    }
  }

  private describe(): string {
    const c = this.connection;
    return c.kind === 'connected' ? `${c.address}/${c.environment}` : 'connecting';
  }
}

let extension: Extension | undefined;

export async function activate(context: vscode.ExtensionContext): Promise<void> {
  const ext = new Extension(context);
  extension = ext;
  context.subscriptions.push(
    vscode.commands.registerCommand('plexa.compileFile', (uri?: vscode.Uri) => ext.compileFile(uri)),
    vscode.commands.registerCommand('plexa.compileFolder', (uri?: vscode.Uri) => ext.compileFolder(uri)),
    vscode.commands.registerCommand('plexa.setPassword', () => ext.setPassword()),
    vscode.commands.registerCommand('plexa.restartServer', () => ext.restart()),
    vscode.commands.registerCommand('plexa.showOutput', () => ext.showOutput()),
    vscode.workspace.onDidChangeConfiguration((e) => ext.settingsChanged(e)),
  );
  await ext.start();
}

export async function deactivate(): Promise<void> {
  await extension?.stop();
  extension = undefined;
}
