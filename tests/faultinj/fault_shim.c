/* Host fault injection for the tests: an LD_PRELOAD library that counts the
 * program's libc calls by kind and makes the N-th call of one kind fail.
 *
 *   TAVCOM_FAULT_KIND=write.file   the kind (names in kind_names below)
 *   TAVCOM_FAULT_N=7               the call of that kind that fails, from 1
 *   TAVCOM_FAULT_ERR=EIO           EIO ENOSPC EINTR EAGAIN EPIPE, or SHORT:
 *                                  a read or write that moves half the bytes
 *   TAVCOM_FAULT_PERSIST=1         every call of the kind from N on fails
 *   TAVCOM_FAULT_PATH=LCK..        only calls on a file whose path holds this
 *                                  text are counted, and only they can fail
 *                                  (by the name given, or for a descriptor
 *                                  its /proc/self/fd link)
 *   TAVCOM_FAULT_COUNT=FILE        at exit, "kind count" lines for each kind
 *   TAVCOM_FAULT_LOG=FILE          a line for each call made to fail
 *
 * The kinds follow what the call works on, not which function it is: a write
 * to a regular file is write.file whether it comes through write() or through
 * stdio (glibc's stdio calls its own internal write, which no preload sees,
 * so the stdio functions are wrapped themselves), a write to the descriptor
 * the line was opened on is write.line, one to the events or the trace file
 * (by identity, from TAVCOM_EVENTS and TAVCOM_TRACE) write.events or
 * write.trace.
 *
 * The wrappers may run in a signal handler and in any thread: they allocate
 * nothing, take no lock and keep their counts in atomics. The real functions
 * are looked up once, in the constructor (or on a call that comes before it,
 * from another library's constructor). The preload is taken out of the
 * environment at start, so that nothing the program starts inherits it.
 *
 * Built with the tests only; never installed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum kind {
    K_OPEN_FILE, K_OPEN_LINE, K_READ_FILE, K_READ_LINE, K_READ_OTHER,
    K_WRITE_FILE, K_WRITE_LINE, K_WRITE_EVENTS, K_WRITE_TRACE, K_WRITE_SCREEN, K_WRITE_OTHER,
    K_SYNC, K_CLOSE_FILE, K_CLOSE_LINE, K_RENAME, K_UNLINK, K_LINK, K_MKDIR,
    K_STAT, K_DIR, K_POLL, K_TERMIOS, K_IOCTL, K_FCNTL, K_LOCK, K_NET, K_SETUP,
    K_SIGWAIT, K_SLEEP, K_COUNT
};

static const char* const kind_names[K_COUNT] = {
    "open.file", "open.line", "read.file", "read.line", "read.other",
    "write.file", "write.line", "write.events", "write.trace", "write.screen", "write.other",
    "sync", "close.file", "close.line", "rename", "unlink", "link", "mkdir",
    "stat", "dir", "poll", "termios", "ioctl", "fcntl", "lock", "net", "setup",
    "sigwait", "sleep",
};

#define ERR_SHORT (-1)

static atomic_ulong counts[K_COUNT];
static int fault_kind = -1;
static unsigned long fault_n;
static int fault_err;
static int fault_persist;
static const char* fault_path;
static const char* count_path;
static const char* log_path;

/* The events and trace streams: a descriptor (fd:N) or a file's identity. */
struct stream_id { int fd; dev_t dev; ino_t ino; int known; };
static struct stream_id events_id = {-1, 0, 0, 0}, trace_id = {-1, 0, 0, 0};

/* Descriptors opened on a device path, or sockets: the line. */
#define MAX_FDS 4096
static atomic_uchar line_fd[MAX_FDS];

#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__)
DECLARE_REAL(int, open, const char*, int, ...);
DECLARE_REAL(int, open64, const char*, int, ...);
DECLARE_REAL(int, openat, int, const char*, int, ...);
DECLARE_REAL(int, __open_2, const char*, int);
DECLARE_REAL(int, __open64_2, const char*, int);
DECLARE_REAL(int, __openat_2, int, const char*, int);
DECLARE_REAL(int, creat, const char*, mode_t);
DECLARE_REAL(FILE*, fopen, const char*, const char*);
DECLARE_REAL(FILE*, fopen64, const char*, const char*);
DECLARE_REAL(FILE*, fdopen, int, const char*);
DECLARE_REAL(ssize_t, read, int, void*, size_t);
DECLARE_REAL(ssize_t, __read_chk, int, void*, size_t, size_t);
DECLARE_REAL(ssize_t, write, int, const void*, size_t);
DECLARE_REAL(size_t, fread, void*, size_t, size_t, FILE*);
DECLARE_REAL(char*, fgets, char*, int, FILE*);
DECLARE_REAL(int, fgetc, FILE*);
DECLARE_REAL(int, getc, FILE*);
DECLARE_REAL(int, __uflow, FILE*);
DECLARE_REAL(ssize_t, getdelim, char**, size_t*, int, FILE*);
DECLARE_REAL(size_t, fwrite, const void*, size_t, size_t, FILE*);
DECLARE_REAL(int, fputs, const char*, FILE*);
DECLARE_REAL(int, fputc, int, FILE*);
DECLARE_REAL(int, putc, int, FILE*);
DECLARE_REAL(int, __overflow, FILE*, int);
DECLARE_REAL(int, puts, const char*);
DECLARE_REAL(int, putchar, int);
DECLARE_REAL(int, vfprintf, FILE*, const char*, va_list);
DECLARE_REAL(int, __vfprintf_chk, FILE*, int, const char*, va_list);
DECLARE_REAL(int, fflush, FILE*);
DECLARE_REAL(int, fclose, FILE*);
DECLARE_REAL(int, fsync, int);
DECLARE_REAL(int, fdatasync, int);
DECLARE_REAL(int, close, int);
DECLARE_REAL(int, rename, const char*, const char*);
DECLARE_REAL(int, renameat, int, const char*, int, const char*);
DECLARE_REAL(int, unlink, const char*);
DECLARE_REAL(int, unlinkat, int, const char*, int);
DECLARE_REAL(int, rmdir, const char*);
DECLARE_REAL(int, link, const char*, const char*);
DECLARE_REAL(int, linkat, int, const char*, int, const char*, int);
DECLARE_REAL(int, symlink, const char*, const char*);
DECLARE_REAL(int, mkdir, const char*, mode_t);
DECLARE_REAL(char*, mkdtemp, char*);
DECLARE_REAL(int, mkstemp, char*);
DECLARE_REAL(int, stat, const char*, struct stat*);
DECLARE_REAL(int, lstat, const char*, struct stat*);
DECLARE_REAL(int, fstat, int, struct stat*);
DECLARE_REAL(int, fstatat, int, const char*, struct stat*, int);
DECLARE_REAL(int, access, const char*, int);
DECLARE_REAL(DIR*, opendir, const char*);
DECLARE_REAL(struct dirent*, readdir, DIR*);
DECLARE_REAL(int, poll, struct pollfd*, nfds_t, int);
DECLARE_REAL(int, __poll_chk, struct pollfd*, nfds_t, int, size_t);
DECLARE_REAL(int, ppoll, struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
DECLARE_REAL(int, __ppoll_chk, struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t);
DECLARE_REAL(int, select, int, fd_set*, fd_set*, fd_set*, struct timeval*);
DECLARE_REAL(int, pselect, int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
DECLARE_REAL(int, tcgetattr, int, struct termios*);
DECLARE_REAL(int, tcsetattr, int, int, const struct termios*);
DECLARE_REAL(int, tcflush, int, int);
DECLARE_REAL(int, tcdrain, int);
DECLARE_REAL(int, tcsendbreak, int, int);
DECLARE_REAL(int, ioctl, int, unsigned long, ...);
DECLARE_REAL(int, fcntl, int, int, ...);
DECLARE_REAL(int, flock, int, int);
DECLARE_REAL(int, socket, int, int, int);
DECLARE_REAL(int, connect, int, __CONST_SOCKADDR_ARG, socklen_t);
DECLARE_REAL(ssize_t, send, int, const void*, size_t, int);
DECLARE_REAL(ssize_t, recv, int, void*, size_t, int);
DECLARE_REAL(int, setsockopt, int, int, int, const void*, socklen_t);
DECLARE_REAL(int, getsockopt, int, int, int, void*, socklen_t*);
DECLARE_REAL(int, shutdown, int, int);
DECLARE_REAL(int, eventfd, unsigned int, int);
DECLARE_REAL(int, timerfd_create, int, int);
DECLARE_REAL(int, timerfd_settime, int, int, const struct itimerspec*, struct itimerspec*);
DECLARE_REAL(int, pipe, int*);
DECLARE_REAL(int, pipe2, int*, int);
DECLARE_REAL(int, sigtimedwait, const sigset_t*, siginfo_t*, const struct timespec*);
DECLARE_REAL(int, nanosleep, const struct timespec*, struct timespec*);
DECLARE_REAL(int, clock_nanosleep, clockid_t, int, const struct timespec*, struct timespec*);
DECLARE_REAL(int, usleep, useconds_t);
DECLARE_REAL(void, _exit, int);

/* Through a data pointer, as POSIX has dlsym's result taken for a function. */
#define RESOLVE(name) (*(void**)&real_##name = dlsym(RTLD_NEXT, #name))

static void resolve_all(void) {
    RESOLVE(open); RESOLVE(open64); RESOLVE(openat); RESOLVE(__open_2); RESOLVE(__open64_2);
    RESOLVE(__openat_2); RESOLVE(creat); RESOLVE(fopen); RESOLVE(fopen64); RESOLVE(fdopen);
    RESOLVE(read); RESOLVE(__read_chk); RESOLVE(write); RESOLVE(fread); RESOLVE(fgets);
    RESOLVE(fgetc); RESOLVE(getc); RESOLVE(__uflow); RESOLVE(getdelim); RESOLVE(fwrite);
    RESOLVE(fputs); RESOLVE(fputc); RESOLVE(putc); RESOLVE(__overflow); RESOLVE(puts);
    RESOLVE(putchar); RESOLVE(vfprintf); RESOLVE(__vfprintf_chk); RESOLVE(fflush);
    RESOLVE(fclose); RESOLVE(fsync); RESOLVE(fdatasync); RESOLVE(close); RESOLVE(rename);
    RESOLVE(renameat); RESOLVE(unlink); RESOLVE(unlinkat); RESOLVE(rmdir); RESOLVE(link);
    RESOLVE(linkat); RESOLVE(symlink); RESOLVE(mkdir); RESOLVE(mkdtemp); RESOLVE(mkstemp);
    RESOLVE(stat); RESOLVE(lstat); RESOLVE(fstat); RESOLVE(fstatat); RESOLVE(access);
    RESOLVE(opendir); RESOLVE(readdir); RESOLVE(poll); RESOLVE(__poll_chk); RESOLVE(ppoll);
    RESOLVE(__ppoll_chk); RESOLVE(select); RESOLVE(pselect); RESOLVE(tcgetattr);
    RESOLVE(tcsetattr); RESOLVE(tcflush); RESOLVE(tcdrain); RESOLVE(tcsendbreak); RESOLVE(ioctl);
    RESOLVE(fcntl); RESOLVE(flock); RESOLVE(socket); RESOLVE(connect); RESOLVE(send);
    RESOLVE(recv); RESOLVE(setsockopt); RESOLVE(getsockopt); RESOLVE(shutdown); RESOLVE(eventfd);
    RESOLVE(timerfd_create); RESOLVE(timerfd_settime); RESOLVE(pipe); RESOLVE(pipe2);
    RESOLVE(sigtimedwait); RESOLVE(nanosleep); RESOLVE(clock_nanosleep); RESOLVE(usleep);
    RESOLVE(_exit);
}

static atomic_int resolved;
static void ensure(void) {
    if (!atomic_load_explicit(&resolved, memory_order_acquire)) {
        resolve_all();
        atomic_store_explicit(&resolved, 1, memory_order_release);
    }
}

/* ------------------------------------------------------------ small text */

static size_t put_text(char* out, size_t at, size_t cap, const char* s) {
    while (*s && at + 1 < cap) out[at++] = *s++;
    return at;
}
static size_t put_number(char* out, size_t at, size_t cap, unsigned long v) {
    char digits[24];
    int n = 0;
    do { digits[n++] = (char)('0' + v % 10); v /= 10; } while (v);
    while (n && at + 1 < cap) out[at++] = digits[--n];
    return at;
}
static void write_all(int fd, const char* text, size_t n) {
    while (n) {
        ssize_t w = real_write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

/* ------------------------------------------------------------ settings */

static const struct { const char* name; int value; } error_names[] = {
    {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EAGAIN", EAGAIN},
    {"EPIPE", EPIPE}, {"SHORT", ERR_SHORT}, {"EFBIG", EFBIG}, {"ENOMEM", ENOMEM},
};

static void note_stream(const char* value, struct stream_id* id) {
    if (!value || !*value) return;
    if (strncmp(value, "fd:", 3) == 0) {
        id->fd = atoi(value + 3);
        return;
    }
    struct stat st;
    if (real_stat(value, &st) == 0) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
        id->known = 1;
    }
}

__attribute__((constructor)) static void fault_shim_start(void) {
    ensure();
    const char* kind = getenv("TAVCOM_FAULT_KIND");
    const char* n = getenv("TAVCOM_FAULT_N");
    const char* err = getenv("TAVCOM_FAULT_ERR");
    if (kind && n && err) {
        for (int k = 0; k < K_COUNT; ++k)
            if (strcmp(kind, kind_names[k]) == 0) fault_kind = k;
        fault_n = strtoul(n, NULL, 10);
        fault_err = EIO;
        for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; ++i)
            if (strcmp(err, error_names[i].name) == 0) fault_err = error_names[i].value;
        const char* persist = getenv("TAVCOM_FAULT_PERSIST");
        fault_persist = persist && strcmp(persist, "1") == 0;
    }
    fault_path = getenv("TAVCOM_FAULT_PATH");
    if (fault_path && !*fault_path) fault_path = NULL;
    count_path = getenv("TAVCOM_FAULT_COUNT");
    log_path = getenv("TAVCOM_FAULT_LOG");
    note_stream(getenv("TAVCOM_EVENTS"), &events_id);
    note_stream(getenv("TAVCOM_TRACE"), &trace_id);
    unsetenv("LD_PRELOAD");
}

static atomic_int counts_written;
static void write_counts(void) {
    if (!count_path || atomic_exchange(&counts_written, 1)) return;
    int fd = real_open(count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (int k = 0; k < K_COUNT; ++k) {
        char line[64];
        size_t at = put_text(line, 0, sizeof line, kind_names[k]);
        at = put_text(line, at, sizeof line, " ");
        at = put_number(line, at, sizeof line, atomic_load(&counts[k]));
        at = put_text(line, at, sizeof line, "\n");
        write_all(fd, line, at);
    }
    real_close(fd);
}

__attribute__((destructor)) static void fault_shim_end(void) { write_counts(); }

void _exit(int status) {
    ensure();
    write_counts();
    real__exit(status);
    __builtin_unreachable();
}

/* ------------------------------------------------------------ the count */

/* Whether the call's file is one TAVCOM_FAULT_PATH names. */
static int path_matches(const char* path, int fd) {
    if (path) return strstr(path, fault_path) != NULL;
    if (fd < 0) return 0;
    char link[32], target[512];
    size_t at = put_text(link, 0, sizeof link, "/proc/self/fd/");
    at = put_number(link, at, sizeof link, (unsigned long)fd);
    link[at] = '\0';
    int saved = errno;
    ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return 0;
    target[n] = '\0';
    return strstr(target, fault_path) != NULL;
}

/* Counts a call of kind k (on path, or on descriptor fd); returns the error
 * it is to fail with (ERR_SHORT for a short count), or 0 to go through. */
static int fault_on(int k, const char* function, const char* path, int fd) {
    if (fault_path && !path_matches(path, fd)) return 0;
    unsigned long n = atomic_fetch_add(&counts[k], 1) + 1;
    if (k != fault_kind) return 0;
    if (!(n == fault_n || (fault_persist && n > fault_n))) return 0;
    if (log_path) {
        char line[160];
        size_t at = put_text(line, 0, sizeof line, kind_names[k]);
        at = put_text(line, at, sizeof line, " ");
        at = put_number(line, at, sizeof line, n);
        at = put_text(line, at, sizeof line, " ");
        at = put_text(line, at, sizeof line, function);
        if (path) {
            at = put_text(line, at, sizeof line, " ");
            at = put_text(line, at, sizeof line, path);
        }
        at = put_text(line, at, sizeof line, "\n");
        int saved = errno;
        int fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, line, at);
            real_close(fd);
        }
        errno = saved;
    }
    return fault_err;
}
#define fault(k, function) fault_on(k, function, NULL, -1)
#define fault_path_of(k, function, path) fault_on(k, function, path, -1)
#define fault_fd(k, function, fd) fault_on(k, function, NULL, fd)

static int fail_with(int err) {
    errno = err == ERR_SHORT ? EIO : err;
    return -1;
}

static int is_device_path(const char* path) {
    return path && strncmp(path, "/dev/", 5) == 0 && strcmp(path, "/dev/null") != 0;
}
static void mark_line(int fd, int on) {
    if (fd >= 0 && fd < MAX_FDS) atomic_store(&line_fd[fd], (unsigned char)on);
}
static int is_line(int fd) { return fd >= 0 && fd < MAX_FDS && atomic_load(&line_fd[fd]); }

static int same_stream(const struct stream_id* id, int fd, const struct stat* st) {
    if (id->fd >= 0) return fd == id->fd;
    return id->known && st->st_dev == id->dev && st->st_ino == id->ino;
}

enum target { T_FILE, T_LINE, T_EVENTS, T_TRACE, T_SCREEN, T_OTHER };

static enum target target_of(int fd) {
    struct stat st;
    int saved = errno;
    int got = real_fstat(fd, &st);
    errno = saved;
    if (got == 0 && same_stream(&events_id, fd, &st)) return T_EVENTS;
    if (got == 0 && same_stream(&trace_id, fd, &st)) return T_TRACE;
    if (is_line(fd)) return T_LINE;
    if (fd == 1 || fd == 2) return T_SCREEN;
    if (got == 0 && S_ISSOCK(st.st_mode)) return T_LINE;
    if (got == 0 && S_ISREG(st.st_mode)) return T_FILE;
    return T_OTHER;
}

static int read_kind(int fd) {
    switch (target_of(fd)) {
    case T_FILE: return K_READ_FILE;
    case T_LINE: return K_READ_LINE;
    default: return K_READ_OTHER;
    }
}
static int write_kind(int fd) {
    switch (target_of(fd)) {
    case T_FILE: return K_WRITE_FILE;
    case T_LINE: return K_WRITE_LINE;
    case T_EVENTS: return K_WRITE_EVENTS;
    case T_TRACE: return K_WRITE_TRACE;
    case T_SCREEN: return K_WRITE_SCREEN;
    default: return K_WRITE_OTHER;
    }
}
static int stream_read_kind(FILE* f) { return read_kind(fileno(f)); }
static int stream_write_kind(FILE* f) { return write_kind(fileno(f)); }

/* A stream that failed as stdio fails: its error mark set, errno said. */
static void stream_fails(FILE* f, int err) {
    f->_flags |= 0x20; /* _IO_ERR_SEEN */
    errno = err == ERR_SHORT ? ENOSPC : err;
}

/* ------------------------------------------------------------ opening */

static int mode_needs(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int opened(const char* path, int fd) {
    if (fd >= 0) mark_line(fd, is_device_path(path));
    return fd;
}

#define OPEN_BODY(call_real)                                                         \
    ensure();                                                                        \
    mode_t mode = 0;                                                                 \
    if (mode_needs(flags)) {                                                         \
        va_list ap;                                                                  \
        va_start(ap, flags);                                                         \
        mode = (mode_t)va_arg(ap, int);                                              \
        va_end(ap);                                                                  \
    }                                                                                \
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);       \
    if (e) return fail_with(e);                                                      \
    return opened(path, call_real);

int open(const char* path, int flags, ...) { OPEN_BODY(real_open(path, flags, mode)) }
int open64(const char* path, int flags, ...) { OPEN_BODY(real_open64(path, flags, mode)) }
int openat(int dir, const char* path, int flags, ...) { OPEN_BODY(real_openat(dir, path, flags, mode)) }

int __open_2(const char* path, int flags) {
    ensure();
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);
    if (e) return fail_with(e);
    return opened(path, real___open_2(path, flags));
}
int __open64_2(const char* path, int flags) {
    ensure();
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);
    if (e) return fail_with(e);
    return opened(path, real___open64_2(path, flags));
}
int __openat_2(int dir, const char* path, int flags) {
    ensure();
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);
    if (e) return fail_with(e);
    return opened(path, real___openat_2(dir, path, flags));
}
int creat(const char* path, mode_t mode) {
    ensure();
    int e = fault_path_of(K_OPEN_FILE, __func__, path);
    if (e) return fail_with(e);
    return opened(path, real_creat(path, mode));
}

static FILE* stream_opened(const char* path, FILE* f) {
    if (f) mark_line(fileno(f), is_device_path(path));
    return f;
}
FILE* fopen(const char* path, const char* mode) {
    ensure();
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);
    if (e) { fail_with(e); return NULL; }
    return stream_opened(path, real_fopen(path, mode));
}
FILE* fopen64(const char* path, const char* mode) {
    ensure();
    int e = fault_path_of(is_device_path(path) ? K_OPEN_LINE : K_OPEN_FILE, __func__, path);
    if (e) { fail_with(e); return NULL; }
    return stream_opened(path, real_fopen64(path, mode));
}

/* ------------------------------------------------------------ reading */

ssize_t read(int fd, void* buf, size_t n) {
    ensure();
    int e = fault_fd(read_kind(fd), __func__, fd);
    if (e == ERR_SHORT && n > 1) return real_read(fd, buf, n / 2);
    if (e && e != ERR_SHORT) return fail_with(e);
    return real_read(fd, buf, n);
}
ssize_t __read_chk(int fd, void* buf, size_t n, size_t size) {
    ensure();
    int e = fault_fd(read_kind(fd), __func__, fd);
    if (e == ERR_SHORT && n > 1) return real___read_chk(fd, buf, n / 2, size);
    if (e && e != ERR_SHORT) return fail_with(e);
    return real___read_chk(fd, buf, n, size);
}
ssize_t recv(int fd, void* buf, size_t n, int flags) {
    ensure();
    int e = fault_fd(K_NET, __func__, fd);
    if (e == ERR_SHORT && n > 1) return real_recv(fd, buf, n / 2, flags);
    if (e && e != ERR_SHORT) return fail_with(e);
    return real_recv(fd, buf, n, flags);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
    ensure();
    int e = fault_fd(stream_read_kind(f), __func__, fileno(f));
    if (!e) return real_fread(buf, size, n, f);
    size_t got = e == ERR_SHORT ? real_fread(buf, size, n / 2, f) : 0;
    stream_fails(f, e == ERR_SHORT ? EIO : e);
    return got;
}
char* fgets(char* s, int size, FILE* f) {
    ensure();
    int e = fault_fd(stream_read_kind(f), __func__, fileno(f));
    if (!e) return real_fgets(s, size, f);
    stream_fails(f, e == ERR_SHORT ? EIO : e);
    return NULL;
}
#define GETC_BODY(name)                                  \
    ensure();                                            \
    int e = fault_fd(stream_read_kind(f), __func__, fileno(f));        \
    if (!e) return real_##name(f);                       \
    stream_fails(f, e == ERR_SHORT ? EIO : e);           \
    return EOF;
int fgetc(FILE* f) { GETC_BODY(fgetc) }
int getc(FILE* f) { GETC_BODY(getc) }
int __uflow(FILE* f) { GETC_BODY(__uflow) }
ssize_t getdelim(char** line, size_t* n, int delim, FILE* f) {
    ensure();
    int e = fault_fd(stream_read_kind(f), __func__, fileno(f));
    if (!e) return real_getdelim(line, n, delim, f);
    stream_fails(f, e == ERR_SHORT ? EIO : e);
    return -1;
}

/* ------------------------------------------------------------ writing */

ssize_t write(int fd, const void* buf, size_t n) {
    ensure();
    int e = fault_fd(write_kind(fd), __func__, fd);
    if (e == ERR_SHORT && n > 1) return real_write(fd, buf, n / 2);
    if (e && e != ERR_SHORT) return fail_with(e);
    return real_write(fd, buf, n);
}
ssize_t send(int fd, const void* buf, size_t n, int flags) {
    ensure();
    int e = fault_fd(K_NET, __func__, fd);
    if (e == ERR_SHORT && n > 1) return real_send(fd, buf, n / 2, flags);
    if (e && e != ERR_SHORT) return fail_with(e);
    return real_send(fd, buf, n, flags);
}

/* A short stdio write is what a full disk gives: part of it written, then the
 * error. */
size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
    ensure();
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));
    if (!e) return real_fwrite(buf, size, n, f);
    size_t done = e == ERR_SHORT ? real_fwrite(buf, size, n / 2, f) : 0;
    stream_fails(f, e);
    return done;
}
int fputs(const char* s, FILE* f) {
    ensure();
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));
    if (!e) return real_fputs(s, f);
    if (e == ERR_SHORT) real_fwrite(s, 1, strlen(s) / 2, f);
    stream_fails(f, e);
    return EOF;
}
#define PUTC_BODY(call_real)                              \
    ensure();                                             \
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));        \
    if (!e) return call_real;                             \
    stream_fails(f, e);                                   \
    return EOF;
int fputc(int c, FILE* f) { PUTC_BODY(real_fputc(c, f)) }
int putc(int c, FILE* f) { PUTC_BODY(real_putc(c, f)) }
int __overflow(FILE* f, int c) { PUTC_BODY(real___overflow(f, c)) }
int puts(const char* s) {
    ensure();
    FILE* f = stdout;
    PUTC_BODY(real_puts(s))
}
int putchar(int c) {
    ensure();
    FILE* f = stdout;
    PUTC_BODY(real_putchar(c))
}

#define PRINTF_BODY(f, call_real)                         \
    ensure();                                             \
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));        \
    if (e) {                                              \
        stream_fails(f, e);                               \
        return -1;                                        \
    }                                                     \
    va_list ap;                                           \
    va_start(ap, fmt);                                    \
    int r = call_real;                                    \
    va_end(ap);                                           \
    return r;
int fprintf(FILE* f, const char* fmt, ...) { PRINTF_BODY(f, real_vfprintf(f, fmt, ap)) }
int printf(const char* fmt, ...) { PRINTF_BODY(stdout, real_vfprintf(stdout, fmt, ap)) }
int __fprintf_chk(FILE* f, int flag, const char* fmt, ...) { PRINTF_BODY(f, real___vfprintf_chk(f, flag, fmt, ap)) }
int __printf_chk(int flag, const char* fmt, ...) { PRINTF_BODY(stdout, real___vfprintf_chk(stdout, flag, fmt, ap)) }
int vfprintf(FILE* f, const char* fmt, va_list ap) {
    ensure();
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));
    if (e) {
        stream_fails(f, e);
        return -1;
    }
    return real_vfprintf(f, fmt, ap);
}
int __vfprintf_chk(FILE* f, int flag, const char* fmt, va_list ap) {
    ensure();
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));
    if (e) {
        stream_fails(f, e);
        return -1;
    }
    return real___vfprintf_chk(f, flag, fmt, ap);
}

/* A failed flush loses what the buffer held, as a full disk would. */
int fflush(FILE* f) {
    ensure();
    if (!f) return real_fflush(f);
    int e = fault_fd(stream_write_kind(f), __func__, fileno(f));
    if (!e) return real_fflush(f);
    __fpurge(f);
    stream_fails(f, e);
    return EOF;
}

/* ------------------------------------------------------------ sync, close */

int fsync(int fd) {
    ensure();
    int e = fault_fd(K_SYNC, __func__, fd);
    return e ? fail_with(e) : real_fsync(fd);
}
int fdatasync(int fd) {
    ensure();
    int e = fault_fd(K_SYNC, __func__, fd);
    return e ? fail_with(e) : real_fdatasync(fd);
}
/* A close that fails has still closed the descriptor, as on Linux. */
int close(int fd) {
    ensure();
    int e = fault_fd(is_line(fd) ? K_CLOSE_LINE : K_CLOSE_FILE, __func__, fd);
    mark_line(fd, 0);
    int r = real_close(fd);
    return e ? fail_with(e) : r;
}
int fclose(FILE* f) {
    ensure();
    int fd = fileno(f);
    int e = fault_fd(is_line(fd) ? K_CLOSE_LINE : K_CLOSE_FILE, __func__, fd);
    mark_line(fd, 0);
    if (e) __fpurge(f);
    int r = real_fclose(f);
    return e ? (errno = e == ERR_SHORT ? EIO : e, EOF) : r;
}

/* ------------------------------------------------------------ names */

#define SIMPLE_AT(kind, ret, name, params, args, path, fd) \
    ret name params {                                      \
        ensure();                                          \
        int e = fault_on(kind, __func__, path, fd);        \
        if (e) return fail_with(e);                        \
        return real_##name args;                           \
    }
#define SIMPLE(kind, ret, name, params, args) SIMPLE_AT(kind, ret, name, params, args, NULL, -1)
#define SIMPLE_P(kind, ret, name, params, args, path) SIMPLE_AT(kind, ret, name, params, args, path, -1)
#define SIMPLE_F(kind, ret, name, params, args, fd) SIMPLE_AT(kind, ret, name, params, args, NULL, fd)
SIMPLE_P(K_RENAME, int, rename, (const char* a, const char* b), (a, b), a)
SIMPLE_P(K_RENAME, int, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b), a)
SIMPLE_P(K_UNLINK, int, unlink, (const char* p), (p), p)
SIMPLE_P(K_UNLINK, int, unlinkat, (int d, const char* p, int f), (d, p, f), p)
SIMPLE_P(K_UNLINK, int, rmdir, (const char* p), (p), p)
SIMPLE_P(K_LINK, int, link, (const char* a, const char* b), (a, b), b)
SIMPLE_P(K_LINK, int, linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f), b)
SIMPLE_P(K_LINK, int, symlink, (const char* a, const char* b), (a, b), b)
SIMPLE_P(K_MKDIR, int, mkdir, (const char* p, mode_t m), (p, m), p)
SIMPLE_P(K_MKDIR, int, mkstemp, (char* p), (p), p)
SIMPLE_P(K_STAT, int, stat, (const char* p, struct stat* s), (p, s), p)
SIMPLE_P(K_STAT, int, lstat, (const char* p, struct stat* s), (p, s), p)
SIMPLE_F(K_STAT, int, fstat, (int fd, struct stat* s), (fd, s), fd)
SIMPLE_P(K_STAT, int, fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f), p)
SIMPLE_P(K_STAT, int, access, (const char* p, int m), (p, m), p)
char* mkdtemp(char* p) {
    ensure();
    int e = fault_path_of(K_MKDIR, __func__, p);
    if (e) { fail_with(e); return NULL; }
    return real_mkdtemp(p);
}
DIR* opendir(const char* p) {
    ensure();
    int e = fault_path_of(K_DIR, __func__, p);
    if (e) { fail_with(e); return NULL; }
    return real_opendir(p);
}
/* readdir says an error by NULL with errno set; its end by NULL alone. */
struct dirent* readdir(DIR* d) {
    ensure();
    int e = fault(K_DIR, __func__);
    if (e) { fail_with(e); return NULL; }
    return real_readdir(d);
}

/* ------------------------------------------------------------ waits */

SIMPLE(K_POLL, int, poll, (struct pollfd* p, nfds_t n, int t), (p, n, t))
SIMPLE(K_POLL, int, __poll_chk, (struct pollfd* p, nfds_t n, int t, size_t s), (p, n, t, s))
SIMPLE(K_POLL, int, ppoll, (struct pollfd* p, nfds_t n, const struct timespec* t, const sigset_t* m), (p, n, t, m))
SIMPLE(K_POLL, int, __ppoll_chk,
       (struct pollfd* p, nfds_t n, const struct timespec* t, const sigset_t* m, size_t s), (p, n, t, m, s))
SIMPLE(K_POLL, int, select, (int n, fd_set* r, fd_set* w, fd_set* x, struct timeval* t), (n, r, w, x, t))
SIMPLE(K_POLL, int, pselect,
       (int n, fd_set* r, fd_set* w, fd_set* x, const struct timespec* t, const sigset_t* m), (n, r, w, x, t, m))
SIMPLE(K_SIGWAIT, int, sigtimedwait, (const sigset_t* s, siginfo_t* i, const struct timespec* t), (s, i, t))
SIMPLE(K_SLEEP, int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
SIMPLE(K_SLEEP, int, usleep, (useconds_t u), (u))
/* clock_nanosleep gives its error as the result, not in errno. */
int clock_nanosleep(clockid_t c, int f, const struct timespec* a, struct timespec* b) {
    ensure();
    int e = fault(K_SLEEP, __func__);
    if (e) return e == ERR_SHORT ? EIO : e;
    return real_clock_nanosleep(c, f, a, b);
}

/* ------------------------------------------------------------ the line */

SIMPLE_F(K_TERMIOS, int, tcgetattr, (int fd, struct termios* t), (fd, t), fd)
SIMPLE_F(K_TERMIOS, int, tcsetattr, (int fd, int a, const struct termios* t), (fd, a, t), fd)
SIMPLE_F(K_TERMIOS, int, tcflush, (int fd, int q), (fd, q), fd)
SIMPLE_F(K_TERMIOS, int, tcdrain, (int fd), (fd), fd)
SIMPLE_F(K_TERMIOS, int, tcsendbreak, (int fd, int d), (fd, d), fd)

int ioctl(int fd, unsigned long request, ...) {
    ensure();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int e = fault_fd(K_IOCTL, __func__, fd);
    if (e) return fail_with(e);
    return real_ioctl(fd, request, arg);
}
int fcntl(int fd, int cmd, ...) {
    ensure();
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int e = fault_fd(K_FCNTL, __func__, fd);
    if (e) return fail_with(e);
    return real_fcntl(fd, cmd, arg);
}
SIMPLE_F(K_LOCK, int, flock, (int fd, int op), (fd, op), fd)

/* ------------------------------------------------------------ network */

SIMPLE(K_NET, int, socket, (int d, int t, int p), (d, t, p))
SIMPLE_F(K_NET, int, connect, (int fd, __CONST_SOCKADDR_ARG a, socklen_t l), (fd, a, l), fd)
SIMPLE_F(K_NET, int, setsockopt, (int fd, int l, int o, const void* v, socklen_t n), (fd, l, o, v, n), fd)
SIMPLE_F(K_NET, int, getsockopt, (int fd, int l, int o, void* v, socklen_t* n), (fd, l, o, v, n), fd)
SIMPLE_F(K_NET, int, shutdown, (int fd, int h), (fd, h), fd)

/* ------------------------------------------------------------ set-up */

SIMPLE_P(K_SETUP, int, eventfd, (unsigned int v, int f), (v, f), "eventfd")
SIMPLE(K_SETUP, int, timerfd_create, (int c, int f), (c, f))
SIMPLE_F(K_SETUP, int, timerfd_settime, (int fd, int f, const struct itimerspec* a, struct itimerspec* b),
       (fd, f, a, b), fd)
SIMPLE(K_SETUP, int, pipe, (int p[2]), (p))
SIMPLE(K_SETUP, int, pipe2, (int p[2], int f), (p, f))
