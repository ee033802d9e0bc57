// One workspace folder's compile session: its own plexac-lsp process, started
// with that folder as its only workspace folder and with the folder's
// settings, so that each folder compiles into its own server and
// environment, with its own login, build record and include folders.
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
  LSPErrorCodes,
  MessageType,
  ResponseError,
  RevealOutputChannelOn,
  ShowMessageNotification,
  WorkDoneProgress,
  WorkDoneProgressBegin,
  WorkDoneProgressReport,
  WorkDoneProgressEnd,
} from 'vscode-languageclient/node';
import { defaultUser, isInclude, isSource } from './lists';
import { CompileResult, LocalState, PlexaStatus, resultText, setupMessage } from './status';

// The error of plexac.compileFiles for an include file whose readers no build record knows.
const requestFailed = -32803;

// What the extension as a whole gives each session.
export interface Host {
  context: vscode.ExtensionContext;
  output: vscode.OutputChannel;
  stale: vscode.DiagnosticCollection;   // marks of files changed on disk
  statusChanged(): void;
  dropSave(document: vscode.TextDocument): boolean;  // true: the save does not compile
  compileFolder(uri: vscode.Uri): Promise<void>;
}

function messageKind(type: number): string {
  return ['', 'Error', 'Warning', 'Info', 'Log', 'Debug'][type] ?? String(type);
}

// The first value of a setting that the user's own settings give, and where.
function chosen<T>(config: vscode.WorkspaceConfiguration, key: string): { value?: T; fromWorkspace: boolean } {
  const i = config.inspect<T>(key);
  if (i?.workspaceFolderValue !== undefined) return { value: i.workspaceFolderValue, fromWorkspace: true };
  if (i?.workspaceValue !== undefined) return { value: i.workspaceValue, fromWorkspace: true };
  if (i?.globalValue !== undefined) return { value: i.globalValue, fromWorkspace: false };
  return { fromWorkspace: false };
}

// The folder's settings that plexac-lsp takes as initializationOptions, and
// again with workspace/didChangeConfiguration. What is not set is left out,
// so that PLEXAC_* and .plexac apply. Relative include folders are resolved
// against this folder.
export function folderSettings(folder: vscode.WorkspaceFolder): Record<string, unknown> {
  const config = vscode.workspace.getConfiguration('plexac', folder.uri);
  const settings: Record<string, unknown> = { statusNotifications: true };
  for (const key of ['server', 'environment', 'user', 'build']) {
    const value = config.get<string>(key);
    if (value) settings[key] = value;
  }
  const port = config.get<number | null>('port');
  if (typeof port === 'number') settings.port = port;
  const include = config.get<string[]>('include') ?? [];
  if (include.length > 0) {
    settings.include = include.map((f) => (path.isAbsolute(f) ? f : path.join(folder.uri.fsPath, f)));
  }
  // Passed only when the user set it somewhere, so that the lower layers apply otherwise.
  const incremental = chosen<boolean>(config, 'incremental').value;
  if (typeof incremental === 'boolean') settings.incremental = incremental;
  if (config.get<boolean>('passwordEmpty')) settings.passwordEmpty = true;
  return settings;
}

// The server that the workspace's own settings (not the user's) choose, if any.
export function serverFromWorkspace(folder: vscode.WorkspaceFolder): { host: string; port: string; user: string } | undefined {
  const config = vscode.workspace.getConfiguration('plexac', folder.uri);
  const server = chosen<string>(config, 'server');
  const port = chosen<number | null>(config, 'port');
  if (!server.fromWorkspace && !port.fromWorkspace) return undefined;
  if (!server.value && (port.value === undefined || port.value === null)) return undefined;
  return {
    host: config.get<string>('server') || '',
    port: typeof config.get('port') === 'number' ? String(config.get('port')) : '',
    user: config.get<string>('user') || defaultUser,
  };
}

// The executable: plexac.path (a machine setting), or plexac-lsp found on PATH.
export function serverExecutable(): { file?: string; why?: string } {
  const configured = vscode.workspace.getConfiguration('plexac').get<string>('path');
  if (configured) {
    try {
      fs.accessSync(configured, fs.constants.X_OK);
      return { file: configured };
    } catch {
      return { why: `plexac.path is "${configured}", which is not an executable file: set plexac.path in the User settings` };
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
  const where = vscode.env.remoteName
    ? 'in the Remote settings: in a remote window the User settings do not apply to it'
    : 'in the User settings';
  return { why: `plexac-lsp is not on PATH: install it or set plexac.path ${where}` };
}

export class Session {
  private client: LanguageClient | undefined;
  private state: LocalState = { kind: 'starting' };
  private stoppedWhy: string | undefined;
  private stopping = false;
  private lastSetup = '';  // the setup message shown last, not shown twice in a row
  private allowedNow = '';  // the workspace's server that this session was started with
  private pathWarned = false;
  private declined = '';  // the workspace's server the user did not allow; asked again on Restart Server
  private disposed = false;
  // Starts, restarts and changes of the settings run one after the other, so
  // that a question to the user never overlaps a start.
  private queue: Promise<void> = Promise.resolve();

  constructor(
    readonly folder: vscode.WorkspaceFolder,
    private readonly host: Host,
  ) {}

  get view(): LocalState {
    return this.state;
  }

  get running(): boolean {
    return !!this.client && this.client.isRunning();
  }

  // The secret storage key of this folder's password: server:port/environment/user,
  // from the settings or else as plexac-lsp resolved them last time.
  passwordKey(): string {
    const config = vscode.workspace.getConfiguration('plexac', this.folder.uri);
    const known = this.host.context.workspaceState.get<PlexaStatus>(`plexac.resolved/${this.folder.uri}`);
    const port = config.get<number | null>('port');
    const server = config.get<string>('server') || known?.server || '';
    const portText = typeof port === 'number' ? String(port) : known?.port || '';
    const environment = config.get<string>('environment') || known?.environment || '';
    const user = config.get<string>('user') || defaultUser;
    return `plexac.password/${server}:${portText}/${environment}/${user}`;
  }

  private log(text: string): void {
    this.host.output.appendLine(`[${this.folder.name}] ${text}`);
  }

  private setState(state: LocalState): void {
    this.state = state;
    this.host.statusChanged();
  }

  private serial(work: () => Promise<void>): Promise<void> {
    const next = this.queue.then(work, work);
    this.queue = next.catch(() => undefined);
    return next;
  }

  // The folder's settings and the server that the workspace's own settings
  // choose, read together: what is asked about is what is sent.
  private snapshot(): { settings: Record<string, unknown>; wanted: ReturnType<typeof serverFromWorkspace>; key: string } {
    const wanted = serverFromWorkspace(this.folder);
    return { settings: folderSettings(this.folder), wanted, key: wanted ? `${wanted.host}:${wanted.port}/${wanted.user}` : '' };
  }

  // The settings to use once the user allowed the workspace's server (if it
  // names one), or undefined when the user did not. Asks again when the
  // settings changed while the question was open.
  private async allowedSettings(): Promise<ReturnType<Session['snapshot']> | undefined> {
    for (;;) {
      const asked = this.snapshot();
      if (!(await this.allowed(asked.wanted))) return undefined;
      const now = this.snapshot();
      if (now.key === asked.key) return now;
    }
  }

  // Asks before the workspace's own settings send the login anywhere; the
  // answer "Allow" is remembered for this workspace and server.
  private async allowed(wanted: ReturnType<typeof serverFromWorkspace>): Promise<boolean> {
    if (!wanted) return true;
    const address = `${wanted.host}:${wanted.port}`;
    const key = `plexac.allowedServer/${address}/${wanted.user}`;
    if (this.host.context.workspaceState.get<boolean>(key)) return true;
    if (this.declined === key) {
      this.setState({ kind: 'notAllowed', address });
      return false;
    }
    const answer = await vscode.window.showWarningMessage(
      `This workspace wants to log in to ${address} as ${wanted.user}. Allow?`,
      { modal: true, detail: `The server comes from the settings of the workspace folder ${this.folder.name}, not from your User settings.` },
      'Allow',
    );
    if (answer !== 'Allow') {
      this.declined = key;
      this.log(`Not started: the login to ${address} as ${wanted.user} was not allowed.`);
      this.setState({ kind: 'notAllowed', address });
      return false;
    }
    await this.host.context.workspaceState.update(key, true);
    return true;
  }

  // Remembers that the user chose the workspace's current server (Plexa: Configure).
  async allowCurrentServer(): Promise<void> {
    const wanted = serverFromWorkspace(this.folder);
    if (wanted) {
      await this.host.context.workspaceState.update(`plexac.allowedServer/${wanted.host}:${wanted.port}/${wanted.user}`, true);
    }
  }

  start(): Promise<void> {
    return this.serial(() => this.doStart());
  }

  private async doStart(): Promise<void> {
    if (this.disposed) return;
    if (!vscode.workspace.isTrusted) {
      this.setState({ kind: 'restricted' });
      return;
    }
    this.warnAboutPath();
    const executable = serverExecutable();
    if (!executable.file) {
      this.setState({ kind: 'stopped', reason: executable.why! });
      this.log(`Not started: ${executable.why}.`);
      void vscode.window.showErrorMessage(`Plexa: ${executable.why}.`, 'Open Settings').then((c) => {
        if (c) void vscode.commands.executeCommand('workbench.action.openSettings', 'plexac.path');
      });
      return;
    }
    this.setState({ kind: 'starting' });
    const chosen = await this.allowedSettings();
    if (!chosen || this.disposed) return;
    this.allowedNow = chosen.key;
    const password = await this.host.context.secrets.get(this.passwordKey());
    const env = { ...process.env };
    delete env.PLEXAC_PASSWORD;
    if (password !== undefined) env.PLEXAC_PASSWORD = password;
    else if (process.env.PLEXAC_PASSWORD !== undefined) env.PLEXAC_PASSWORD = process.env.PLEXAC_PASSWORD;
    const cwd = this.folder.uri.fsPath;
    this.stoppedWhy = undefined;
    this.stopping = false;
    this.lastSetup = '';
    this.log(`Starting ${executable.file}.`);

    const serverOptions = async (): Promise<cp.ChildProcess> => {
      const child = cp.spawn(executable.file!, ['--stdio'], { cwd, env });
      let lastLine = '';
      child.stderr?.on('data', (chunk: Buffer) => {
        const text = chunk.toString();
        this.host.output.append(text);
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

    const pattern = `${this.folder.uri.fsPath.replace(/[[\]{}*?]/g, '[$&]')}/**/*`;
    const clientOptions: LanguageClientOptions = {
      documentSelector: [{ scheme: 'file', language: 'plexa', pattern }],
      workspaceFolder: this.folder,
      // A collection of its own: one folder's client never clears another's problems.
      diagnosticCollectionName: `plexac:${this.folder.uri.toString()}`,
      initializationOptions: chosen.settings,
      outputChannel: this.host.output,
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
        didSave: (document, next) => {
          if (this.host.dropSave(document)) return Promise.resolve();
          return next(document);
        },
        handleDiagnostics: (uri, diagnostics, next) => {
          this.host.stale.delete(uri);
          next(uri, diagnostics);
        },
      },
    };

    const client = new LanguageClient('plexac', `Plexa (${this.folder.name})`, serverOptions, clientOptions);
    // The server's commands are sent by this extension alone: registered as
    // VS Code commands, the second folder's client would find them taken.
    client.getFeature(ExecuteCommandRequest.method).register = () => undefined;
    this.client = client;
    client.onNotification('plexac/status', (s: PlexaStatus) => this.serverStatus(s));
    client.onNotification(LogMessageNotification.type, (p) => {
      this.log(`[${messageKind(p.type)}] ${p.message}`);
    });
    client.onNotification(ShowMessageNotification.type, (p) => {
      this.log(`[${messageKind(p.type)}] ${p.message}`);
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
      this.setState({ kind: 'stopped', reason: `plexac-lsp did not start: ${why}` });
      void vscode.window.showErrorMessage(`Plexa: plexac-lsp did not start: ${why}`);
    }
  }

  // plexac.path is a machine setting: a value in workspace or folder
  // settings never applies, and is named so that nobody wonders.
  private warnAboutPath(): void {
    if (this.pathWarned) return;
    const i = vscode.workspace.getConfiguration('plexac', this.folder.uri).inspect<string>('path');
    let set = !!(i?.workspaceValue || i?.workspaceFolderValue);
    if (!set) {
      // VS Code leaves machine settings of a workspace out of inspect(): the file tells.
      try {
        set = /"plexac\.path"\s*:\s*"[^"]/.test(fs.readFileSync(path.join(this.folder.uri.fsPath, '.vscode/settings.json'), 'utf8'));
      } catch {
        // no settings file
      }
    }
    if (!set) return;
    this.pathWarned = true;
    const where = vscode.env.remoteName ? 'the Remote settings of this window (not the User settings)' : 'the User settings';
    const text = `Plexa: plexac.path in the settings of ${this.folder.name} is ignored: a workspace cannot choose the program that runs. Set plexac.path in ${where}.`;
    this.log(text);
    void vscode.window.showWarningMessage(text, 'Open Settings').then((c) => {
      if (c) void vscode.commands.executeCommand('workbench.action.openSettings', 'plexac.path');
    });
  }

  // The folder left the workspace, or the extension ends.
  async dispose(): Promise<void> {
    this.disposed = true;
    await this.doStop();
  }

  stop(): Promise<void> {
    return this.serial(() => this.doStop());
  }

  private async doStop(): Promise<void> {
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

  // askAgain: a server that the user did not allow is asked about again (Restart Server).
  restart(askAgain = true): Promise<void> {
    if (askAgain) this.declined = '';
    return this.serial(async () => {
      await this.doStop();
      await this.doStart();
    });
  }

  private serverStatus(s: PlexaStatus): void {
    this.setState({ kind: 'server', status: s });
    if (s.server) {
      void this.host.context.workspaceState.update(`plexac.resolved/${this.folder.uri}`, {
        state: s.state,
        server: s.server,
        port: s.port,
        environment: s.environment,
      });
    }
    const label = (vscode.workspace.workspaceFolders?.length ?? 0) > 1 ? this.folder.name : '';
    const message = setupMessage(s, label);
    if (!message) {
      this.lastSetup = '';
      return;
    }
    if (message.text === this.lastSetup) return;
    this.lastSetup = message.text;
    this.log(message.text);
    void vscode.window.showErrorMessage(message.text, ...message.buttons).then((choice) => {
      if (choice === 'Open Settings') {
        void vscode.commands.executeCommand('workbench.action.openSettings', message.settings[0] ?? 'plexac');
      } else if (choice === 'Set Password') {
        void vscode.commands.executeCommand('plexa.setPassword', this.folder.uri);
      }
    });
  }

  // The one message when the server process goes away by itself (not when
  // it was stopped, or when a restart has replaced it).
  private serverWentAway(client: LanguageClient): void {
    if (this.stopping || this.client !== client) return;
    this.client = undefined;
    const why = this.stoppedWhy ?? 'its connection to the editor closed';
    this.setState({ kind: 'stopped', reason: `plexac-lsp stopped: ${why}` });
    void vscode.window
      .showErrorMessage(`Plexa: plexac-lsp stopped: ${why}.`, 'Restart Server', 'Show Output')
      .then((choice) => {
        if (choice === 'Restart Server') void this.restart();
        if (choice === 'Show Output') this.host.output.show(true);
      });
  }

  // The folder's settings changed: a new server of the workspace is asked
  // about first; the password key may have changed, which needs a new process.
  settingsChanged(passwordKeyBefore: string): Promise<void> {
    return this.serial(() => this.applySettings(passwordKeyBefore));
  }

  private async applySettings(passwordKeyBefore: string): Promise<void> {
    if (this.disposed) return;
    if (!this.client) {
      await this.doStart();
      return;
    }
    this.warnAboutPath();
    let chosen = this.snapshot();
    if (chosen.key !== this.allowedNow) {
      const allowed = await this.allowedSettings();
      if (!allowed) {
        await this.doStop();
        return;
      }
      chosen = allowed;
      this.allowedNow = chosen.key;
    }
    // The process holds the password it was started with: another one needs a new process.
    const key = this.passwordKey();
    if (key !== passwordKeyBefore) {
      const secrets = this.host.context.secrets;
      if ((await secrets.get(key)) !== (await secrets.get(passwordKeyBefore))) {
        await this.doStop();
        await this.doStart();
        return;
      }
    }
    void this.client?.sendNotification(DidChangeConfigurationNotification.type, {
      settings: { plexac: chosen.settings },
    });
  }

  // One compile command of the server, with its progress in a notification
  // whose Cancel button cancels the server's work. quiet: no notification.
  async runCommand(command: string, targets: vscode.Uri[], what: string, quiet = false): Promise<void> {
    const client = this.client;
    if (!client || !client.isRunning()) {
      void vscode.window.showErrorMessage(`Plexa: plexac-lsp is not running for ${this.folder.name}; see Plexa: Show Output.`);
      return;
    }
    const args = targets.map((t) => t.toString());
    const send = async (cancel?: vscode.CancellationToken, progress?: vscode.Progress<{ message?: string; increment?: number }>) => {
      const token = `plexa-${Date.now()}-${Math.random().toString(36).slice(2)}`;
      let done = 0;
      const listener = client.onProgress(
        WorkDoneProgress.type,
        token,
        (value: WorkDoneProgressBegin | WorkDoneProgressReport | WorkDoneProgressEnd) => {
          if (value.kind === 'end' || !progress) return;
          const percentage = value.percentage ?? done;
          const message = value.message ? path.basename(value.message) : undefined;
          progress.report({ message, increment: Math.max(0, percentage - done) });
          done = Math.max(done, percentage);
        },
      );
      try {
        return (await client.sendRequest(
          ExecuteCommandRequest.type,
          { command, arguments: args, workDoneToken: token },
          cancel,
        )) as CompileResult | null;
      } finally {
        listener.dispose();
      }
    };
    try {
      const result = quiet
        ? await send()
        : await vscode.window.withProgress(
            { location: vscode.ProgressLocation.Notification, title: `Plexa: compiling ${what}`, cancellable: true },
            (progress, cancel) => send(cancel, progress),
          );
      const text = resultText(what, result);
      this.log(text);
      if (!quiet) void vscode.window.showInformationMessage(text);
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      this.log(`Plexa: ${what}: ${why}`);
      if (e instanceof ResponseError && e.code === LSPErrorCodes.RequestCancelled) {
        void vscode.window.showInformationMessage(`Plexa: compiling ${what} was cancelled.`);
      } else if (e instanceof ResponseError && e.code === requestFailed && (e.data as { noRecord?: boolean })?.noRecord) {
        const choice = await vscode.window.showWarningMessage(
          `Plexa: no build record of ${this.folder.name} knows which sources read ${what}, so none was compiled. Compile Folder compiles them all.`,
          'Compile Folder',
        );
        if (choice === 'Compile Folder') await this.host.compileFolder(this.folder.uri);
      } else if (!quiet) {
        void vscode.window.showErrorMessage(`Plexa: compiling ${what} failed: ${why}`);
      }
    }
  }

  // Sources and include files that changed on disk, outside the editor:
  // compiled again where saves compile without asking (plexac.compileOnSave
  // "always"), otherwise marked as out of date.
  async changedOnDisk(files: vscode.Uri[]): Promise<void> {
    const mode = vscode.workspace.getConfiguration('plexac', this.folder.uri).get<string>('compileOnSave', 'manual');
    const checked = files.filter((f) => isSource(f.fsPath) && this.client?.diagnostics?.has(f));
    const open = files.filter(
      (f) => isSource(f.fsPath) && vscode.workspace.textDocuments.some((d) => d.uri.toString() === f.toString()),
    );
    const affected = [...new Map([...checked, ...open].map((f) => [f.toString(), f])).values()];
    if (affected.length === 0) return;
    if (mode === 'always' && this.running) {
      this.log(`Changed on disk, compiled again: ${affected.map((f) => path.basename(f.fsPath)).join(', ')}`);
      await this.runCommand('plexac.compileFiles', affected, `${affected.length} changed on disk`, true);
      return;
    }
    for (const f of affected) {
      this.host.stale.set(f, [
        new vscode.Diagnostic(
          new vscode.Range(0, 0, 0, 0),
          'Changed on disk since its last compile: the problems shown may be out of date. Plexa: Compile File checks it again.',
          vscode.DiagnosticSeverity.Information,
        ),
      ]);
    }
  }

  isIncludeFile(uri: vscode.Uri): boolean {
    return isInclude(uri.fsPath);
  }
}
