// The file kinds and settings defaults shared with plexac and plexac-lsp, from
// the one list the build copies next to this file (base/shared_lists.json).
import * as path from 'path';
import shared from './shared_lists.json';

type Kind = 'source' | 'resource' | 'preprocessed' | 'include';

function extensionsOf(...kinds: Kind[]): string[] {
  return shared.files.filter((f) => kinds.includes(f.kind as Kind)).map((f) => `.${f.extension}`);
}

// Compiled by plexac-lsp on open and save.
export const sourceExtensions = new Set(extensionsOf('source'));
// Read by sources; Compile File on one compiles its readers.
export const includeExtensions = new Set(extensionsOf('include'));
// Every file of the language: what the extension watches on disk.
export const languageExtensions = extensionsOf('source', 'preprocessed', 'include');

export const defaultUser: string = shared.defaults.user;

export function isSource(file: string): boolean {
  return sourceExtensions.has(path.extname(file).toLowerCase());
}

export function isInclude(file: string): boolean {
  return includeExtensions.has(path.extname(file).toLowerCase());
}

// A glob of the sources and include files, in either case.
export function languageGlob(): string {
  const names = languageExtensions.map((e) => e.slice(1));
  const both = names.flatMap((n) => [n, n.toUpperCase()]);
  return `**/*.{${both.join(',')}}`;
}
