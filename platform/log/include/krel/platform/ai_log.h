// Host log library: the one logging entry point of every component.
//
// AI_Log_Print formats a printf-style message and writes it as one line to
// standard error:
//
//   <UTC time, ms> <pid> <tid> <I|E> <tag> <formatted text>
//   2026-12-22T12:34:56.789Z 4242 4250 E ENGINE engine_server.cpp Pull(301)::...
//
// When standard error is the journal's stream (systemd sets JOURNAL_STREAM
// to its device and inode, and descriptor 2 is still that stream), the line
// drops what the journal records itself (time, pid) and starts with its
// priority instead, which journald takes off and keeps (3 err, 6 info):
//
//   <3>4250 E ENGINE engine_server.cpp Pull(301)::...
//
// KREL_LOG_LEVEL selects what reaches standard error: "info" (default, every
// line), "error" (error lines only) or "none"; comma-separated TAG=LEVEL
// words set the level of one tag, a bare level the default for the rest:
// "info,ENGINE=error" keeps every line but the engine server's info lines.
// A later word wins; words it does not understand are ignored. It is read once, on the first
// line logged.
//
// A sink installed with AI_Log_SetSink receives every line, whatever
// KREL_LOG_LEVEL says, and while one is installed nothing goes to standard
// error. Tests use it to look at log lines without parsing stderr.
//
// Threading: AI_Log_Print may be called from any number of threads at once;
// each line is written with a single write(2), so lines never interleave.
// AI_Log_SetSink may race with AI_Log_Print: a line goes either to the old or
// to the new sink, and the old sink is not called after AI_Log_SetSink has
// returned.
#ifndef KREL_PLATFORM_AI_LOG_H_
#define KREL_PLATFORM_AI_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

#define AI_LOG_LEVEL_INFO 1
#define AI_LOG_LEVEL_ERROR 3

// Levels other than 1 and 3 are printed with the letter of the nearer one
// (below 3: 'I', 3 and above: 'E').
__attribute__((visibility("default"), format(printf, 3, 4)))
void AI_Log_Print(int level, const char* tag, const char* format, ...);

// Receives one formatted line: `message` is the text after the tag, without a
// trailing newline. Both strings are valid only during the call.
typedef void (*AI_LogSink)(void* context, int level, const char* tag, const char* message);

// Installs `sink` (null restores standard error). `context` is passed back.
__attribute__((visibility("default")))
void AI_Log_SetSink(AI_LogSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif  // KREL_PLATFORM_AI_LOG_H_
