// Host log library: the one logging entry point of every component.
//
// AI_Log_Print formats a printf-style message and writes it as one line to
// standard error:
//
//   <UTC time, ms> <pid> <tid> <D|I|W|E> <tag> <formatted text>
//   2026-12-22T12:34:56.789Z 4242 4250 E ENGINE engine_server.cpp Pull(301)::...
//
// The letter is the line's level: D debug, I info, W warning, E error. In a
// process that serves one client (a worker of `krel-host --isolate=client`,
// AI_Log_SetClientPid) the tag carries that client's pid after an '@':
//
//   2026-12-22T12:34:56.789Z 16336 16340 I ENGINE@15301 engine_server.cpp ...
//
// When standard error is the journal's stream (systemd sets JOURNAL_STREAM
// to its device and inode, and descriptor 2 is still that stream), the line
// drops what the journal records itself (time, pid) and starts with its
// priority instead, which journald takes off and keeps (7 debug, 6 info,
// 4 warning, 3 err):
//
//   <3>4250 E ENGINE engine_server.cpp Pull(301)::...
//
// KREL_LOG_LEVEL selects what reaches standard error: a level lets through
// its own lines and those above it: "debug" (every line), "info" (the
// default), "warning", "error", or "none". Comma-separated TAG=LEVEL items
// set the level of one tag, a bare level the default for the rest:
// "warning,HOST=info" keeps the host's info lines and everything else from
// warnings up. A later item wins. It is read once, on the first line logged
// (or by AI_Log_LevelError). A value with an item it does not understand
// ("loud", "ENGINE=loud", "=info", an empty item) is refused as a whole: the
// default level applies to every tag, and the library logs one error line
// saying so (tag "LOG"), once, unless the program took the report over with
// AI_Log_LevelError. An empty KREL_LOG_LEVEL counts as unset.
//
// A sink installed with AI_Log_SetSink receives every line, whatever
// KREL_LOG_LEVEL says, with the tag as the caller gave it (no client pid),
// and while one is installed nothing goes to standard error. Tests use it to
// look at log lines without parsing stderr.
//
// An error capture (AI_Log_StartErrorCapture) keeps the message of the first
// error line logged on the calling thread while it is open, whatever
// KREL_LOG_LEVEL says: the engine server uses it to tell a client why its
// command failed.
//
// Threading: AI_Log_Print may be called from any number of threads at once;
// each line is written with a single write(2), so lines never interleave.
// AI_Log_SetSink may race with AI_Log_Print: a line goes either to the old or
// to the new sink, and the old sink is not called after AI_Log_SetSink has
// returned. AI_Log_SetClientPid is meant for a process's start, before other
// threads log; a line racing with it carries the old or the new pid. Error
// captures are per thread. The library owns no descriptor: it writes to
// descriptor 2, whatever that is.
#ifndef KREL_PLATFORM_AI_LOG_H_
#define KREL_PLATFORM_AI_LOG_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AI_LOG_LEVEL_DEBUG 0
#define AI_LOG_LEVEL_INFO 1
#define AI_LOG_LEVEL_WARNING 2
#define AI_LOG_LEVEL_ERROR 3

// Levels below 0 are printed as debug, above 3 as error.
__attribute__((visibility("default"), format(printf, 3, 4)))
void AI_Log_Print(int level, const char* tag, const char* format, ...);

// Receives one formatted line: `message` is the text after the tag, without a
// trailing newline. Both strings are valid only during the call.
typedef void (*AI_LogSink)(void* context, int level, const char* tag, const char* message);

// Installs `sink` (null restores standard error). `context` is passed back.
__attribute__((visibility("default")))
void AI_Log_SetSink(AI_LogSink sink, void* context);

// Why KREL_LOG_LEVEL is refused, as one line for people ("KREL_LOG_LEVEL
// [loud] refused: ..."), or null when it is unset or valid. The text lives as
// long as the process. Calling it takes the report over: the library then
// never logs the refusal itself, so a program that refuses to start on a bad
// level (krel-host) calls it before it logs anything and reports it once.
__attribute__((visibility("default")))
const char* AI_Log_LevelError(void);

// Marks every line this process writes to standard error from now on as one
// of client `pid`'s: "TAG@PID" in place of the tag. 0 takes the mark away.
// Per-tag levels still name the tag alone.
__attribute__((visibility("default")))
void AI_Log_SetClientPid(int pid);

// Opens the calling thread's error capture, forgetting what an earlier one
// kept: the message (as a sink receives it, at most 4096 bytes) of the first
// error line logged on this thread from now on is kept.
__attribute__((visibility("default")))
void AI_Log_StartErrorCapture(void);

// Closes the calling thread's capture. Copies what it kept into `out` (at
// most size - 1 bytes and a terminating NUL; `out` may be null when `size`
// is 0) and returns the kept message's length, 0 when no error line came.
__attribute__((visibility("default")))
size_t AI_Log_StopErrorCapture(char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // KREL_PLATFORM_AI_LOG_H_
