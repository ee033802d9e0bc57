// What the status bar and the messages say, from the typed plexac/status
// notification of plexac-lsp and the extension's own states. No text of the
// server is parsed: the state, the counts and the settings that mend a
// problem come as fields.

export type ServerState = 'connecting' | 'connected' | 'compiling' | 'disconnected' | 'refused' | 'unconfigured';

export interface PlexaStatus {
  state: ServerState;
  server?: string;
  port?: string;
  environment?: string;
  done?: number;
  total?: number;
  reason?: string;
  fix?: string[];
}

// The extension's states before or without a server process.
export type LocalState =
  | { kind: 'starting' }
  | { kind: 'restricted' }
  | { kind: 'notAllowed'; address: string }
  | { kind: 'stopped'; reason: string }
  | { kind: 'server'; status: PlexaStatus };

export interface StatusView {
  text: string;
  tooltip: string;
  problem: boolean;  // shown on the error background
}

// "1 error", "2 errors", "0 errors".
export function plural(n: number, word: string): string {
  return `${n} ${n === 1 ? word : `${word}s`}`;
}

function address(s: PlexaStatus): string {
  if (!s.server) return 'the server';
  return s.port ? `${s.server}:${s.port}` : s.server;
}

function short(text: string, max = 60): string {
  const line = text.split('\n')[0];
  return line.length > max ? `${line.slice(0, max - 3)}...` : line;
}

export function statusView(state: LocalState, label = ''): StatusView {
  const name = `Plexa${label ? ` (${label})` : ''}`;
  switch (state.kind) {
    case 'starting':
      return { text: `$(sync~spin) ${name}: starting`, tooltip: `${name}: plexac-lsp is starting`, problem: false };
    case 'restricted':
      return {
        text: `$(shield) ${name}: Restricted Mode`,
        tooltip: `${name}: the workspace is not trusted, so no server starts; highlighting works. Trust the workspace to compile.`,
        problem: false,
      };
    case 'notAllowed':
      return {
        text: `$(circle-slash) ${name}: not allowed to log in to ${state.address}`,
        tooltip: `${name}: the workspace settings name ${state.address}, which you did not allow. Plexa: Restart Server asks again.`,
        problem: true,
      };
    case 'stopped':
      return {
        text: `$(error) ${name}: disconnected (${short(state.reason)})`,
        tooltip: `${name}: disconnected: ${state.reason}\nClick for the output.`,
        problem: true,
      };
    case 'server':
      return serverView(state.status, name);
  }
}

function serverView(s: PlexaStatus, name: string): StatusView {
  const where = `${address(s)}${s.environment ? `/${s.environment}` : ''}`;
  switch (s.state) {
    case 'connecting':
      return { text: `$(sync~spin) ${name}: connecting to ${address(s)}`, tooltip: `${name}: connecting to ${where}`, problem: false };
    case 'connected':
      return { text: `$(check) ${name}: ${where}`, tooltip: `${name}: connected to ${where}\nClick for the output.`, problem: false };
    case 'compiling': {
      const done = s.done ?? 0;
      const total = s.total ?? 0;
      return {
        text: `$(sync~spin) ${name}: compiling ${done} of ${total}`,
        tooltip: `${name}: ${plural(done, 'file')} of ${total} compiled on ${where}`,
        problem: false,
      };
    }
    case 'disconnected':
      return {
        text: `$(error) ${name}: disconnected (${short(s.reason ?? '')})`,
        tooltip: `${name}: disconnected from ${where}: ${s.reason ?? ''}\nClick for the output.`,
        problem: true,
      };
    case 'refused':
      return {
        text: `$(error) ${name}: refused (${short(s.reason ?? '')})`,
        tooltip: `${name}: ${where} refused: ${s.reason ?? ''}\nClick for the output.`,
        problem: true,
      };
    case 'unconfigured':
      return {
        text: `$(warning) ${name}: not configured`,
        tooltip: `${name}: ${s.reason ?? ''}\nPlexa: Configure sets the server.`,
        problem: true,
      };
  }
  return { text: `$(question) ${name}: ${String(s.state)}`, tooltip: name, problem: false };
}

// The setting keys of plexac-lsp that are settings of the extension.
const settingKeys = new Set(['server', 'port', 'environment', 'user', 'build', 'include']);

export interface SetupMessage {
  text: string;
  buttons: string[];  // "Open Settings", "Set Password"
  settings: string[];  // plexac.* keys that mend it, the first one opened by "Open Settings"
}

function joinWords(words: string[]): string {
  if (words.length <= 1) return words.join('');
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

// The message of a setup problem (unconfigured or refused), in the editor's
// words: the settings or the command that mend it, and the buttons for them.
export function setupMessage(s: PlexaStatus, label = ''): SetupMessage | undefined {
  if (s.state !== 'unconfigured' && s.state !== 'refused') return undefined;
  const fix = s.fix ?? [];
  const settings = fix.filter((f) => settingKeys.has(f)).map((f) => `plexac.${f}`);
  const mend: string[] = [];
  const buttons: string[] = [];
  if (settings.length > 0) {
    mend.push(`set ${joinWords(settings)} in the settings`);
    buttons.push('Open Settings');
  }
  if (fix.includes('password')) {
    mend.push('run "Plexa: Set Password" (or set plexac.passwordEmpty for a user without one)');
    buttons.push('Set Password');
  }
  if (fix.includes('trust')) mend.push('trust the server with the command the message names');
  if (mend.length === 0) {
    mend.push('set plexac.server, plexac.port and plexac.environment in the settings');
    settings.push('plexac.server');
    buttons.push('Open Settings');
  }
  const name = `Plexa${label ? ` (${label})` : ''}`;
  let what: string;
  if (s.state === 'refused') {
    // The server's or the trust rule's words: they name the login or the command.
    const reason = (s.reason ?? '').split('\n')[0].replace(/\.$/, '');
    what = `${address(s)} refused the login${reason ? `: ${reason}` : ''}`;
  } else {
    // The words of plexac-lsp name its own options; the settings say it here.
    const missing = [...settings.map((k) => k), ...(fix.includes('password') ? ['the password'] : [])];
    what = missing.length > 0
      ? `cannot compile: ${joinWords(missing)} ${missing.length === 1 ? 'is' : 'are'} not set`
      : `cannot compile: ${(s.reason ?? '').split('\n')[0].replace(/\.$/, '')}`;
  }
  const text = `${name}: ${what}. To mend it, ${joinWords(mend)}.`;
  return { text, buttons, settings };
}

// The result of a compile command, as plexac-lsp answers it.
export interface CompileResult {
  compiled?: number;
  upToDate?: number;
  errors?: number;
  warnings?: number;
  readersOf?: Record<string, number>;
}

export function resultText(what: string, r: CompileResult | null | undefined): string {
  const upToDate = r?.upToDate ? `${r.upToDate} up to date, ` : '';
  const counts = `${r?.compiled ?? 0} compiled, ${upToDate}${plural(r?.errors ?? 0, 'error')}, ${plural(r?.warnings ?? 0, 'warning')}`;
  const readers = Object.values(r?.readersOf ?? {});
  if (readers.length > 0) {
    const n = readers.reduce((a, b) => a + b, 0);
    return `Plexa: ${what} is read by ${plural(n, 'source')}: ${counts}.`;
  }
  return `Plexa: ${what}: ${counts}.`;
}
