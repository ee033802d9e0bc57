// What the server's messages say about its connection, for the status bar.
// plexac-lsp says when it connects, when it cannot and why, and when the
// settings cannot be used; everything else leaves the state as it is.

export type Connection =
  | { kind: 'starting' }
  | { kind: 'connected'; address: string; environment: string }
  | { kind: 'disconnected'; reason: string };

const connected = /^Connected to (\S+), environment (.*)\.$/;
const settingsChanged = /^The settings changed: connecting to (\S+), environment (.*)\.$/;
const notConnected = /^plexac-lsp: not connected to \S+: (.*?)(?: \(the server from .*)?$/s;
const disconnected = /^plexac-lsp: disconnected from \S+: (.*?)(?:\. Diagnostics shown so far stay.*)?$/s;
const cannotCompile = /^plexac-lsp cannot compile: (.*)$/s;

// The state after one window/logMessage or window/showMessage text, or
// undefined when the text does not change it.
export function connectionAfter(text: string, current: Connection): Connection | undefined {
  let m = connected.exec(text);
  if (m) return { kind: 'connected', address: m[1], environment: m[2] };
  m = settingsChanged.exec(text);
  if (m) return { kind: 'starting' };
  m = disconnected.exec(text) ?? notConnected.exec(text);
  if (m) return { kind: 'disconnected', reason: m[1] };
  m = cannotCompile.exec(text);
  if (m) return { kind: 'disconnected', reason: m[1].split('\n')[0] };
  return undefined;
}
