// The Plexa extension: one plexac-lsp process per workspace folder (see
// session.ts), started as folders come and go, and only in a trusted
// workspace; the commands, the status bar item, the compiles on save on the
// user's terms, and the watch on files changed outside the editor.
import * as fs from 'fs';
import * as path from 'path';
import * as vscode from 'vscode';
import { languageGlob } from './lists';
import { serverExecutable, Session } from './session';
import { statusView } from './status';

class Extension {
  private readonly sessions = new Map<string, Session>();
  private readonly saveReasons = new Map<string, vscode.TextDocumentSaveReason>();
  private readonly commandSaves = new Set<string>();   // saved by Compile File, which compiles anyway
  private readonly savedAt = new Map<string, number>();  // the time on disk of the editor's last save of a file
  private readonly changed = new Map<string, vscode.Uri>();
  private changedTimer: NodeJS.Timeout | undefined;
  private readonly output: vscode.OutputChannel;
  private readonly status: vscode.StatusBarItem;
  private readonly stale: vscode.DiagnosticCollection;

  constructor(private readonly context: vscode.ExtensionContext) {
    this.output = vscode.window.createOutputChannel('Plexa');
    this.status = vscode.window.createStatusBarItem('plexac.status', vscode.StatusBarAlignment.Left, 0);
    this.status.name = 'Plexa';
    this.status.command = 'plexa.showOutput';
    this.stale = vscode.languages.createDiagnosticCollection('plexac-disk');
    context.subscriptions.push(this.output, this.status, this.stale);
    this.showStatus();
    this.status.show();
  }

  // The session of the folder that holds uri.
  sessionOf(uri: vscode.Uri | undefined): Session | undefined {
    const folder = uri ? vscode.workspace.getWorkspaceFolder(uri) : undefined;
    return folder ? this.sessions.get(folder.uri.toString()) : undefined;
  }

  // The session of the active editor's folder, or the only one, or one the user picks.
  async pickSession(uri?: vscode.Uri): Promise<Session | undefined> {
    const target = uri ?? vscode.window.activeTextEditor?.document.uri;
    const own = this.sessionOf(target);
    if (own) return own;
    const all = [...this.sessions.values()];
    if (all.length <= 1) return all[0];
    const folder = await vscode.window.showWorkspaceFolderPick({ placeHolder: 'The workspace folder' });
    return folder ? this.sessions.get(folder.uri.toString()) : undefined;
  }

  async syncFolders(): Promise<void> {
    const folders = vscode.workspace.workspaceFolders ?? [];
    const wanted = new Set(folders.map((f) => f.uri.toString()));
    for (const [key, session] of this.sessions) {
      if (!wanted.has(key)) {
        this.sessions.delete(key);
        await session.dispose();
      }
    }
    const starts: Promise<void>[] = [];
    for (const folder of folders) {
      if (folder.uri.scheme !== 'file' || this.sessions.has(folder.uri.toString())) continue;
      const files = await vscode.workspace.findFiles(new vscode.RelativePattern(folder, languageGlob()), null, 1);
      const open = vscode.workspace.textDocuments.some(
        (d) => d.languageId === 'plexa' && vscode.workspace.getWorkspaceFolder(d.uri)?.uri.toString() === folder.uri.toString(),
      );
      if (files.length === 0 && !open) continue;
      starts.push(this.startFolder(folder));
    }
    await Promise.all(starts);
    this.showStatus();
  }

  private async startFolder(folder: vscode.WorkspaceFolder): Promise<void> {
    const session = new Session(folder, {
      context: this.context,
      output: this.output,
      stale: this.stale,
      statusChanged: () => this.showStatus(),
      dropSave: (d) => this.dropSave(d),
      compileFolder: (u) => this.compileFolder(u),
    });
    this.sessions.set(folder.uri.toString(), session);
    const watcher = vscode.workspace.createFileSystemWatcher(new vscode.RelativePattern(folder, languageGlob()));
    watcher.onDidChange((u) => this.changedOnDisk(u));
    watcher.onDidCreate((u) => this.changedOnDisk(u));
    this.context.subscriptions.push(watcher);
    await session.start();
  }

  // The user opens a Plexa file in a folder that has no session yet.
  documentOpened(document: vscode.TextDocument): void {
    if (document.languageId !== 'plexa' || document.uri.scheme !== 'file') return;
    const folder = vscode.workspace.getWorkspaceFolder(document.uri);
    if (folder && !this.sessions.has(folder.uri.toString())) void this.startFolder(folder);
  }

  // The save reasons that VS Code tells before each save.
  willSave(event: vscode.TextDocumentWillSaveEvent): void {
    this.saveReasons.set(event.document.uri.toString(), event.reason);
  }

  // The editor's saves reach the file-system watcher too: they are known by
  // the file's time on disk after the save.
  saved(document: vscode.TextDocument): void {
    const time = modified(document.uri);
    if (time !== undefined) this.savedAt.set(document.uri.toString(), time);
  }

  // Whether the didSave of this save is dropped: plexac.compileOnSave is
  // "off", or "manual" and the save was not the user's (an auto-save).
  dropSave(document: vscode.TextDocument): boolean {
    const key = document.uri.toString();
    const reason = this.saveReasons.get(key);
    this.saveReasons.delete(key);
    if (this.commandSaves.delete(key)) return true;
    const mode = vscode.workspace.getConfiguration('plexac', document.uri).get<string>('compileOnSave', 'manual');
    const compile = mode === 'always' || (mode === 'manual' && reason === vscode.TextDocumentSaveReason.Manual);
    if (!compile) {
      const how = reason === vscode.TextDocumentSaveReason.AfterDelay ? 'auto-saved' : reason === vscode.TextDocumentSaveReason.FocusOut ? 'saved on focus change' : 'saved';
      this.output.appendLine(`${path.basename(document.uri.fsPath)} ${how}, not compiled (plexac.compileOnSave is "${mode}").`);
    }
    return !compile;
  }

  private changedOnDisk(uri: vscode.Uri): void {
    // The editor's own saves come here too.
    const saved = this.savedAt.get(uri.toString());
    if (saved !== undefined && saved === modified(uri)) return;
    const open = vscode.workspace.textDocuments.find((d) => d.uri.toString() === uri.toString());
    if (open?.isDirty) return;
    this.changed.set(uri.toString(), uri);
    if (this.changedTimer) clearTimeout(this.changedTimer);
    this.changedTimer = setTimeout(() => {
      const files = [...this.changed.values()];
      this.changed.clear();
      const bySession = new Map<Session, vscode.Uri[]>();
      for (const f of files) {
        const s = this.sessionOf(f);
        if (s) bySession.set(s, [...(bySession.get(s) ?? []), f]);
      }
      for (const [s, list] of bySession) void s.changedOnDisk(list);
    }, 500);
  }

  settingsChanged(event: vscode.ConfigurationChangeEvent, keysBefore: Map<string, string>): void {
    if (!event.affectsConfiguration('plexac')) return;
    for (const session of this.sessions.values()) {
      if (event.affectsConfiguration('plexac.path')) {
        void session.restart(false);
      } else if (event.affectsConfiguration('plexac', session.folder.uri)) {
        void session.settingsChanged(keysBefore.get(session.folder.uri.toString()) ?? '');
      }
    }
  }

  passwordKeys(): Map<string, string> {
    return new Map([...this.sessions].map(([k, s]) => [k, s.passwordKey()]));
  }

  async trusted(): Promise<void> {
    for (const session of this.sessions.values()) await session.restart(false);
    await this.syncFolders();
  }

  async setPassword(uri?: vscode.Uri): Promise<void> {
    const session = await this.pickSession(uri);
    if (!session) {
      void vscode.window.showWarningMessage('Plexa: Set Password needs a workspace folder with Plexa sources.');
      return;
    }
    const key = session.passwordKey();
    const [, who] = key.split('plexac.password/');
    const password = await vscode.window.showInputBox({
      title: `Plexa: Set Password (${session.folder.name})`,
      prompt: `The password for ${who} (server:port/environment/user), kept in VS Code's secret storage. Empty: forget it.`,
      password: true,
      ignoreFocusOut: true,
    });
    if (password === undefined) return;
    if (password === '') {
      await this.context.secrets.delete(key);
    } else {
      await this.context.secrets.store(key, password);
    }
    // The server takes the password from its environment, at start.
    await session.restart(false);
  }

  // The settings of a folder, asked one by one; written to the folder's
  // settings (the workspace's when there is one folder).
  async configure(): Promise<void> {
    const folders = vscode.workspace.workspaceFolders ?? [];
    const folder =
      folders.length > 1 ? await vscode.window.showWorkspaceFolderPick({ placeHolder: 'The folder whose server to set' }) : folders[0];
    if (!folder) {
      void vscode.window.showWarningMessage('Plexa: Configure needs an open folder.');
      return;
    }
    const config = vscode.workspace.getConfiguration('plexac', folder.uri);
    const target = folders.length > 1 ? vscode.ConfigurationTarget.WorkspaceFolder : vscode.ConfigurationTarget.Workspace;
    const server = await vscode.window.showInputBox({ title: 'Plexa: Configure (1/3)', prompt: 'plexac.server: the application server\'s address', value: config.get<string>('server') ?? '', ignoreFocusOut: true });
    if (server === undefined) return;
    const portText = await vscode.window.showInputBox({
      title: 'Plexa: Configure (2/3)',
      prompt: 'plexac.port: the application server\'s port',
      value: String(config.get<number | null>('port') ?? ''),
      ignoreFocusOut: true,
      validateInput: (v) => (v === '' || (/^\d+$/.test(v) && Number(v) >= 1 && Number(v) <= 65535) ? undefined : 'A port from 1 to 65535, or empty'),
    });
    if (portText === undefined) return;
    const environment = await vscode.window.showInputBox({ title: 'Plexa: Configure (3/3)', prompt: 'plexac.environment: the environment to compile into', value: config.get<string>('environment') ?? '', ignoreFocusOut: true });
    if (environment === undefined) return;
    await config.update('server', server || undefined, target);
    await config.update('port', portText ? Number(portText) : undefined, target);
    await config.update('environment', environment || undefined, target);
    // Chosen here by the user: the login to it needs no question.
    await this.sessions.get(folder.uri.toString())?.allowCurrentServer();
    const next = await vscode.window.showInformationMessage(
      `Plexa: ${folder.name} compiles into ${server}:${portText}/${environment}. Set the password now?`,
      'Set Password',
    );
    if (next === 'Set Password') await this.setPassword(folder.uri);
    if (!this.sessions.has(folder.uri.toString())) await this.startFolder(folder);
  }

  async compileFile(uri?: vscode.Uri): Promise<void> {
    const target = uri ?? vscode.window.activeTextEditor?.document.uri;
    if (!target || target.scheme !== 'file') {
      void vscode.window.showWarningMessage('Plexa: Compile File needs a file.');
      return;
    }
    const session = this.sessionOf(target);
    if (!session) {
      void vscode.window.showWarningMessage(`Plexa: ${path.basename(target.fsPath)} is in no workspace folder with a Plexa session.`);
      return;
    }
    const open = vscode.workspace.textDocuments.find((d) => d.uri.toString() === target.toString());
    if (open?.isDirty) {
      this.commandSaves.add(target.toString());
      if (!(await open.save())) this.commandSaves.delete(target.toString());
    }
    await session.runCommand('plexac.compileFiles', [target], path.basename(target.fsPath));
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
    const session = this.sessionOf(target);
    if (!target || !session) {
      void vscode.window.showWarningMessage('Plexa: Compile Folder needs a workspace folder with a Plexa session.');
      return;
    }
    await vscode.workspace.saveAll(false);
    await session.runCommand('plexac.compileFolder', [target], path.basename(target.fsPath));
  }

  async restart(): Promise<void> {
    await Promise.all([...this.sessions.values()].map((s) => s.restart()));
  }

  async stop(): Promise<void> {
    await Promise.all([...this.sessions.values()].map((s) => s.dispose()));
  }

  showOutput(): void {
    this.output.show(true);
  }

  // The status of the active editor's folder, or of the first folder.
  showStatus(): void {
    const session = this.sessionOf(vscode.window.activeTextEditor?.document.uri) ?? [...this.sessions.values()][0];
    if (!session) {
      this.status.text = vscode.workspace.isTrusted ? '$(circle-outline) Plexa' : '$(shield) Plexa: Restricted Mode';
      this.status.tooltip = vscode.workspace.isTrusted
        ? 'Plexa: no workspace folder with Plexa sources'
        : 'Plexa: the workspace is not trusted, so no server starts; highlighting works.';
      this.status.backgroundColor = undefined;
      return;
    }
    const label = this.sessions.size > 1 ? session.folder.name : '';
    const view = statusView(session.view, label);
    this.status.text = view.text;
    this.status.tooltip = view.tooltip;
    this.status.backgroundColor = view.problem ? new vscode.ThemeColor('statusBarItem.errorBackground') : undefined;
  }
}

function modified(uri: vscode.Uri): number | undefined {
  try {
    return fs.statSync(uri.fsPath).mtimeMs;
  } catch {
    return undefined;
  }
}

let extension: Extension | undefined;

export async function activate(context: vscode.ExtensionContext): Promise<void> {
  const ext = new Extension(context);
  extension = ext;
  let keys = new Map<string, string>();
  context.subscriptions.push(
    vscode.commands.registerCommand('plexa.compileFile', (uri?: vscode.Uri) => ext.compileFile(uri)),
    vscode.commands.registerCommand('plexa.compileFolder', (uri?: vscode.Uri) => ext.compileFolder(uri)),
    vscode.commands.registerCommand('plexa.setPassword', (uri?: vscode.Uri) => ext.setPassword(uri)),
    vscode.commands.registerCommand('plexa.configure', () => ext.configure()),
    vscode.commands.registerCommand('plexa.restartServer', () => ext.restart()),
    vscode.commands.registerCommand('plexa.showOutput', () => ext.showOutput()),
    // For tasks: ${command:plexa.toolsFolder}/plexac-report, next to plexac-lsp.
    vscode.commands.registerCommand('plexa.toolsFolder', () => {
      const found = serverExecutable();
      if (!found.file) throw new Error(`Plexa: ${found.why}`);
      return path.dirname(found.file);
    }),
    vscode.workspace.onDidChangeConfiguration((e) => {
      ext.settingsChanged(e, keys);
      keys = ext.passwordKeys();
    }),
    vscode.workspace.onDidChangeWorkspaceFolders(() => ext.syncFolders()),
    vscode.workspace.onDidGrantWorkspaceTrust(() => ext.trusted()),
    vscode.workspace.onWillSaveTextDocument((e) => ext.willSave(e)),
    vscode.workspace.onDidSaveTextDocument((d) => ext.saved(d)),
    vscode.workspace.onDidOpenTextDocument((d) => ext.documentOpened(d)),
    vscode.window.onDidChangeActiveTextEditor(() => ext.showStatus()),
  );
  await ext.syncFolders();
  keys = ext.passwordKeys();
}

export async function deactivate(): Promise<void> {
  await extension?.stop();
  extension = undefined;
}
