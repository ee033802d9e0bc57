/* Stand-in source preprocessor for Plexa sources (libsrcprep.so).
 *
 * C entry points, callable from several threads at once (no mutable global
 * state; each call works on its own data).
 *
 * int doPreProc(int argc, char** argv)
 *   argv[0] is ignored (program-name position). Recognised elements:
 *     "@F<path>"   the source file (required)
 *     "-I<dirs>"   include directories separated by ";" (empty pieces skipped)
 *     "@O<dir>"    output folder; the output names are <dir> + stem, so the
 *                  caller passes a folder ending in "/". Without @O the files
 *                  go beside the source.
 *     "/D<name>" or "/D<name>=<value>" (also "-D...")   predefined macro
 *     "/S"         silent: no progress line on standard output
 *     "@D<dir>", "@I<id>", "@E...", "/N", "/P" and anything else: accepted
 *                  and ignored (the server's own parameters land here too).
 *   Success: writes <base>.ppx_<extension as written> and returns 0.
 *   Failure: writes <base>.erx_<extension lower-cased> whose first line is
 *            "<file name>(<line>) <message>" and returns SRCPREP_ERROR (1);
 *            SRCPREP_BAD_ARGS (2) when no source was given (no file is
 *            written); SRCPREP_IO_ERROR (3) when the output could not be
 *            written (the error file is attempted too).
 *   <base> is the output folder followed by the source's stem (file name
 *   without the part from its last dot); a name without a dot gives
 *   <base>.ppx_ and <base>.erx_.
 *
 * Language handled (directive names are case-insensitive, macro names are
 * case-sensitive):
 *   #include "file" / <file>  searched in the folder of the file that holds
 *                             the directive, then in the -I list; a name that
 *                             is not found as written is also matched without
 *                             regard to letter case. The file found is read
 *                             only when its real path lies below the source's
 *                             own folder or one of the -I folders; any other
 *                             (reached through a link, an absolute name or
 *                             "..") fails the source, unread:
 *                             "Include outside the project: <name>".
 *   #define NAME [text]       object-like macros (a trailing // or && comment is
 *                             not part of the text); uses are replaced whole-word
 *                             outside string literals and // comments, and the
 *                             replacement is scanned again (no self-recursion).
 *   #undef NAME, #ifdef NAME, #ifndef NAME, #else, #endif.
 *   Any other directive is an error.
 *
 * Bounds: one source may nest macros at most 128 deep (a macro whose
 * replacement uses another macro nests one level deeper), may scan at most
 * 32 MiB of replacement text while expanding its macros (every use of a
 * macro counts its replacement, plus one byte, also when it ends up empty),
 * and may produce at most 32 MiB of output (included text and markers
 * counted). A source that reaches a bound fails like any other: its error
 * file names the line where the bound was reached, e.g.
 *     "Prog.prw(31) Macro expansion larger than 32 MiB: A30"
 *     "Prog.prw(9) Macro expansion nested more than 128 levels deep: DEEP"
 *     "Prog.prw(4) inc.ch(7): Preprocessed output larger than 32 MiB"
 * (the macro named is the one used in the line itself).
 *
 * Line numbers: every source line gives exactly one output line (directives
 * and lines in inactive blocks become empty lines), so line N of the output is
 * line N of the source. The only exception is an #include whose file yields
 * text: that text is bracketed by markers
 *     #line 1 "<included file>"
 *     ...included text...
 *     #line <N+1> "<including file>"
 * An included file that yields only blanks and comments (a file of #define
 * lines, say) gives one empty line, its comments dropped. Messages in
 * the error file always carry the line of the top-level source; an error inside
 * an included file names that file and its own line in the message text.
 *
 * int redirectOutPut(int* saved)
 *   Flushes standard output and points file descriptor 1 at /dev/null.
 *   Stores a duplicate of the previous descriptor in *saved and returns the
 *   descriptor of /dev/null; returns -1 (and stores -1) when it fails, leaving
 *   standard output unchanged.
 *
 * void restoreOutPut(int sink, int saved)
 *   Flushes standard output, puts `saved` back on descriptor 1 and closes both
 *   descriptors. Negative values are ignored, so restoring after a failed
 *   redirect is harmless.
 */
#ifndef SRCPREP_H
#define SRCPREP_H

#ifdef __cplusplus
extern "C" {
#endif

#define SRCPREP_OK 0
#define SRCPREP_ERROR 1
#define SRCPREP_BAD_ARGS 2
#define SRCPREP_IO_ERROR 3

int doPreProc(int argc, char** argv);
int redirectOutPut(int* saved);
void restoreOutPut(int sink, int saved);

#ifdef __cplusplus
}
#endif

#endif /* SRCPREP_H */
