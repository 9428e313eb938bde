// A FUSE file system for tests: it serves a backing directory and, on command, makes chosen
// operations slow, hang or fail, the way network storage can. The kernel's entry and attribute
// caches are off, so every lookup of the service reaches it.
//
//   tessa_testfs BACKING MOUNTPOINT CONTROL
//
// CONTROL is a text file, re-read whenever it changes (polled every few milliseconds), one
// command per line:
//   delay MS            every operation first waits MS milliseconds
//   stall KIND PREFIX   operations of KIND on paths starting with PREFIX wait until the line goes
//   eio KIND PREFIX     operations of KIND on paths starting with PREFIX fail with EIO
// KIND: stat (lookups and attributes), open, read, write, all. Paths are as seen in the mount,
// starting with "/". Runs in the foreground until it is unmounted.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// The order matches the names in ParseKind, which turns a table index straight into a Kind.
enum Kind { kStat, kOpen, kRead, kWrite, kAll };
enum Action { kStall, kFail };

// One stall or eio command; prefix is compared with the start of each mount path.
struct Rule {
    enum Action action;
    enum Kind kind;
    char prefix[1024];
};

#define kMaxRules 64

// backing and controlPath are set in main before any other thread starts. rules, ruleCount and
// delayMs are replaced by LoadControl and read by Gate, both only under lock. changed is broadcast
// after each replacement.
static struct {
    int backing;  // the backing directory; every path is resolved relative to it
    const char* controlPath;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    struct Rule rules[kMaxRules];
    int ruleCount;
    long delayMs;
} fs = {.lock = PTHREAD_MUTEX_INITIALIZER, .changed = PTHREAD_COND_INITIALIZER};

static int ParseKind(const char* word, enum Kind* kind) {
    static const char* const names[] = {"stat", "open", "read", "write", "all"};
    for (int i = 0; i <= kAll; ++i) {
        if (strcmp(word, names[i]) == 0) {
            *kind = (enum Kind)i;
            return 1;
        }
    }
    return 0;
}

// Each delay line overwrites the last one. Any other line needs a verb, a kind and a prefix, and
// is ignored once kMaxRules rules are held. The slot at *count is filled before the verb is
// checked, but count grows only for a valid line, so a rejected line's slot is reused. For
// example, "stall open /data" becomes a kStall, kOpen rule with prefix "/data".
static void ParseLine(const char* line, struct Rule* rules, int* count, long* delayMs) {
    char verb[16], kindWord[16];
    char prefix[1024];
    long milliseconds;
    if (sscanf(line, "delay %ld", &milliseconds) == 1) {
        *delayMs = milliseconds;
        return;
    }
    // Since %s stops at whitespace, a prefix cannot hold spaces, and words after the third are
    // ignored.
    if (sscanf(line, "%15s %15s %1023s", verb, kindWord, prefix) != 3 || *count == kMaxRules)
        return;
    struct Rule* rule = &rules[*count];
    if (!ParseKind(kindWord, &rule->kind))
        return;
    if (strcmp(verb, "stall") == 0)
        rule->action = kStall;
    else if (strcmp(verb, "eio") == 0)
        rule->action = kFail;
    else
        return;
    snprintf(rule->prefix, sizeof rule->prefix, "%s", prefix);
    ++*count;
}

// Replaces the commands with the control file's; a missing file means none.
static void LoadControl(void) {
    // The file is parsed into locals, so the lock is held only for the copy and readers see either
    // the old set or the new one.
    struct Rule rules[kMaxRules];
    int count = 0;
    long delayMs = 0;
    // With the file missing, the zero count and delay below clear every command.
    FILE* control = fopen(fs.controlPath, "r");
    if (control != NULL) {
        char line[1100];
        while (fgets(line, sizeof line, control) != NULL)
            ParseLine(line, rules, &count, &delayMs);
        fclose(control);
    }
    pthread_mutex_lock(&fs.lock);
    memcpy(fs.rules, rules, sizeof rules);
    fs.ruleCount = count;
    fs.delayMs = delayMs;
    // Wakes every stalled Gate so that it re-matches its path against the new rules; a stall whose
    // line is gone ends here.
    pthread_cond_broadcast(&fs.changed);
    pthread_mutex_unlock(&fs.lock);
}

// Compares inode, size and modification time: replacing the file by a rename changes the inode
// even when size and time match.
static int SameVersion(const struct stat* a, const struct stat* b) {
    return a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

static void* WatchControl(void* unused) {
    (void)unused;
    // Starts zeroed, the same value a missing file gives, so a file absent at start-up causes no
    // reload; main has already loaded once.
    struct stat seen = {0};
    for (;;) {
        struct stat now = {0};
        // A file that has vanished reads as all zeros, which differs from any present version and
        // so triggers a reload that clears the commands.
        if (stat(fs.controlPath, &now) != 0)
            memset(&now, 0, sizeof now);
        if (!SameVersion(&seen, &now)) {
            seen = now;
            LoadControl();
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

// The first rule in file order that covers the kind wins, so an eio rule listed before a stall
// rule for the same path fails the operation instead of stalling it. Prefixes match by string
// start: "/data" covers "/data/x" and also "/database".
static const struct Rule* Match(enum Kind kind, const char* path) {
    for (int i = 0; i < fs.ruleCount; ++i) {
        const struct Rule* rule = &fs.rules[i];
        if ((rule->kind == kind || rule->kind == kAll) &&
            strncmp(path, rule->prefix, strlen(rule->prefix)) == 0)
            return rule;
    }
    return NULL;
}

// Applies the commands to one operation: 0 to go on, or the error to return.
static int Gate(enum Kind kind, const char* path) {
    // The delay is read before any stall, so an operation released from a stall still sleeps the
    // delay that held when it arrived.
    pthread_mutex_lock(&fs.lock);
    long delayMs = fs.delayMs;
    const struct Rule* rule;
    // Loops because a broadcast may come from a change that leaves this path stalled; Match is run
    // again under the lock each time.
    while ((rule = Match(kind, path)) != NULL && rule->action == kStall)
        pthread_cond_wait(&fs.changed, &fs.lock);
    int failure = rule != NULL ? -EIO : 0;
    pthread_mutex_unlock(&fs.lock);
    // Sleeps after the lock is released, so delayed operations overlap instead of queueing. A
    // delay of 1500 ms becomes a pause of 1 s and 500,000,000 ns.
    if (delayMs > 0) {
        struct timespec pause = {delayMs / 1000, (delayMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return failure;
}

// The backing directory's name for a path in the mount.
static const char* Relative(const char* path) {
    // The mount root "/" maps to "." and "/a/b" to "a/b", for use with the *at calls on backing.
    return path[1] == '\0' ? "." : path + 1;
}

// Returns from the calling operation with the gate's error; the do/while makes the macro one
// statement.
#define GATE(kind, path)                  \
    do {                                  \
        int gated = Gate((kind), (path)); \
        if (gated != 0)                   \
            return gated;                 \
    } while (0)

// Turns a system call's -1 into the negated errno that FUSE expects, and passes other values, such
// as byte counts, through.
static int Result(int returned) {
    return returned < 0 ? -errno : returned;
}

static int DoGetattr(const char* path, struct stat* status, struct fuse_file_info* file) {
    GATE(kStat, path);
    // With an open file its descriptor is used, so attributes of a file that was unlinked while
    // open still resolve.
    if (file != NULL)
        return Result(fstat((int)file->fh, status));
    // Symbolic links are reported as themselves, not as their targets.
    return Result(fstatat(fs.backing, Relative(path), status, AT_SYMLINK_NOFOLLOW));
}

static int DoReadlink(const char* path, char* buffer, size_t size) {
    GATE(kStat, path);
    // One byte is kept back for the terminator written below.
    ssize_t length = readlinkat(fs.backing, Relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int DoReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info* file, enum fuse_readdir_flags flags) {
    (void)offset, (void)file, (void)flags;
    GATE(kStat, path);
    int descriptor = openat(fs.backing, Relative(path), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return -errno;
    DIR* directory = fdopendir(descriptor);
    if (directory == NULL) {
        close(descriptor);
        return -errno;
    }
    struct dirent* entry;
    while ((entry = readdir(directory)) != NULL) {
        // Only the inode and the file type, converted from d_type, are filled in; the rest of the
        // record stays zero.
        struct stat status = {.st_ino = entry->d_ino, .st_mode = (mode_t)(DTTOIF(entry->d_type))};
        // Offset 0 passes the whole directory in one call; a non-zero return means the buffer is
        // full, and the listing stops.
        if (fill(buffer, entry->d_name, &status, 0, 0) != 0)
            break;
    }
    closedir(directory);
    return 0;
}

static int DoOpen(const char* path, struct fuse_file_info* file) {
    GATE(kOpen, path);
    // O_NOFOLLOW is cleared, so a path whose last part is a symbolic link in the backing directory
    // opens its target instead of failing.
    int descriptor = openat(fs.backing, Relative(path), file->flags & ~O_NOFOLLOW);
    if (descriptor < 0)
        return -errno;
    file->fh = (uint64_t)descriptor;
    return 0;
}

static int DoCreate(const char* path, mode_t mode, struct fuse_file_info* file) {
    GATE(kWrite, path);
    // Creation counts as a write for the gate; the caller's flags are kept and O_CREAT is added.
    int descriptor = openat(fs.backing, Relative(path), file->flags | O_CREAT, mode);
    if (descriptor < 0)
        return -errno;
    file->fh = (uint64_t)descriptor;
    return 0;
}

static int DoRead(const char* path, char* buffer, size_t size, off_t offset,
                  struct fuse_file_info* file) {
    GATE(kRead, path);
    // Reads at the given offset without moving a shared file position, so concurrent threads on
    // one handle do not interfere.
    return Result((int)pread((int)file->fh, buffer, size, offset));
}

static int DoWrite(const char* path, const char* buffer, size_t size, off_t offset,
                   struct fuse_file_info* file) {
    GATE(kWrite, path);
    return Result((int)pwrite((int)file->fh, buffer, size, offset));
}

static int DoRelease(const char* path, struct fuse_file_info* file) {
    (void)path;
    // Release is not gated, so a close goes ahead even under a stall or eio rule.
    close((int)file->fh);
    return 0;
}

static int DoFsync(const char* path, int dataOnly, struct fuse_file_info* file) {
    GATE(kWrite, path);
    return Result(dataOnly ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int DoStatfs(const char* path, struct statvfs* status) {
    GATE(kStat, path);
    return Result(fstatvfs(fs.backing, status));
}

static int DoMkdir(const char* path, mode_t mode) {
    GATE(kWrite, path);
    return Result(mkdirat(fs.backing, Relative(path), mode));
}

static int DoUnlink(const char* path) {
    GATE(kWrite, path);
    return Result(unlinkat(fs.backing, Relative(path), 0));
}

static int DoRmdir(const char* path) {
    GATE(kWrite, path);
    return Result(unlinkat(fs.backing, Relative(path), AT_REMOVEDIR));
}

static int DoSymlink(const char* target, const char* path) {
    GATE(kWrite, path);
    return Result(symlinkat(target, fs.backing, Relative(path)));
}

static int DoRename(const char* from, const char* to, unsigned int flags) {
    // Only the source path is gated, so a rule on the destination alone does not affect a rename.
    GATE(kWrite, from);
    return Result(renameat2(fs.backing, Relative(from), fs.backing, Relative(to), flags));
}

static int DoLink(const char* from, const char* to) {
    // Only the new name is gated, the reverse of rename.
    GATE(kWrite, to);
    return Result(linkat(fs.backing, Relative(from), fs.backing, Relative(to), 0));
}

static int DoChmod(const char* path, mode_t mode, struct fuse_file_info* file) {
    GATE(kWrite, path);
    if (file != NULL)
        return Result(fchmod((int)file->fh, mode));
    return Result(fchmodat(fs.backing, Relative(path), mode, 0));
}

static int DoChown(const char* path, uid_t user, gid_t group, struct fuse_file_info* file) {
    GATE(kWrite, path);
    if (file != NULL)
        return Result(fchown((int)file->fh, user, group));
    return Result(fchownat(fs.backing, Relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

static int DoTruncate(const char* path, off_t size, struct fuse_file_info* file) {
    GATE(kWrite, path);
    if (file != NULL)
        return Result(ftruncate((int)file->fh, size));
    // Without an open handle, the file is opened for writing just long enough to truncate it.
    int descriptor = openat(fs.backing, Relative(path), O_WRONLY);
    if (descriptor < 0)
        return -errno;
    int result = Result(ftruncate(descriptor, size));
    close(descriptor);
    return result;
}

static int DoUtimens(const char* path, const struct timespec times[2],
                     struct fuse_file_info* file) {
    GATE(kWrite, path);
    if (file != NULL)
        return Result(futimens((int)file->fh, times));
    return Result(utimensat(fs.backing, Relative(path), times, AT_SYMLINK_NOFOLLOW));
}

// Extended attributes go through a descriptor: the *at forms do not exist for them.
static int WithPathDescriptor(const char* path, int (*action)(int, void*), void* argument) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    int descriptor = openat(fs.backing, Relative(path), O_RDONLY | O_NONBLOCK);
    if (descriptor < 0)
        return -errno;
    int result = action(descriptor, argument);
    close(descriptor);
    return result;
}

// One argument block serves the four attribute calls: value is the output buffer for get and list,
// and input is the data for set.
struct XattrCall {
    const char* name;
    char* value;
    const char* input;
    size_t size;
    int flags;
};

static int SetXattrOn(int descriptor, void* argument) {
    struct XattrCall* call = argument;
    return Result(fsetxattr(descriptor, call->name, call->input, call->size, call->flags));
}

static int GetXattrOn(int descriptor, void* argument) {
    struct XattrCall* call = argument;
    return Result((int)fgetxattr(descriptor, call->name, call->value, call->size));
}

static int ListXattrOn(int descriptor, void* argument) {
    struct XattrCall* call = argument;
    return Result((int)flistxattr(descriptor, call->value, call->size));
}

static int RemoveXattrOn(int descriptor, void* argument) {
    struct XattrCall* call = argument;
    return Result(fremovexattr(descriptor, call->name));
}

static int DoSetxattr(const char* path, const char* name, const char* value, size_t size,
                      int flags) {
    GATE(kWrite, path);
    // Gated before the descriptor is opened, so a stalled attribute call holds no descriptor.
    struct XattrCall call = {.name = name, .input = value, .size = size, .flags = flags};
    return WithPathDescriptor(path, SetXattrOn, &call);
}

static int DoGetxattr(const char* path, const char* name, char* value, size_t size) {
    GATE(kStat, path);
    struct XattrCall call = {.name = name, .value = value, .size = size};
    return WithPathDescriptor(path, GetXattrOn, &call);
}

static int DoListxattr(const char* path, char* list, size_t size) {
    GATE(kStat, path);
    struct XattrCall call = {.value = list, .size = size};
    return WithPathDescriptor(path, ListXattrOn, &call);
}

static int DoRemovexattr(const char* path, const char* name) {
    GATE(kWrite, path);
    struct XattrCall call = {.name = name};
    return WithPathDescriptor(path, RemoveXattrOn, &call);
}

static void* DoInit(struct fuse_conn_info* connection, struct fuse_config* config) {
    (void)connection;
    // Like network storage that revalidates: every lookup and attribute read reaches us.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    // An unlinked open file goes at once, as on a local file system, instead of being renamed.
    config->hard_remove = 1;
    return NULL;
}

static const struct fuse_operations kOperations = {
    .init = DoInit,
    .getattr = DoGetattr,
    .readlink = DoReadlink,
    .readdir = DoReaddir,
    .open = DoOpen,
    .create = DoCreate,
    .read = DoRead,
    .write = DoWrite,
    .release = DoRelease,
    .fsync = DoFsync,
    .statfs = DoStatfs,
    .mkdir = DoMkdir,
    .unlink = DoUnlink,
    .rmdir = DoRmdir,
    .symlink = DoSymlink,
    .rename = DoRename,
    .link = DoLink,
    .chmod = DoChmod,
    .chown = DoChown,
    .truncate = DoTruncate,
    .utimens = DoUtimens,
    .setxattr = DoSetxattr,
    .getxattr = DoGetxattr,
    .listxattr = DoListxattr,
    .removexattr = DoRemovexattr,
};

// Mounts and serves until unmounted, with enough threads that the operations a test stalls
// never hold up the others.
static int Serve(char* program, const char* mountPoint) {
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    if (fuse_opt_add_arg(&args, program) != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
        fuse_opt_add_arg(&args, "fsname=tessa_testfs") != 0)
        return 1;
    struct fuse* mount = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
    fuse_opt_free_args(&args);
    if (mount == NULL)
        return 1;
    int status = 1;
    if (fuse_mount(mount, mountPoint) == 0) {
        if (fuse_set_signal_handlers(fuse_get_session(mount)) == 0) {
            struct fuse_loop_config* loop = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(loop, 512);
            // Returns when the mount is unmounted or the signal handlers installed above end the
            // session; 0 maps to exit status 0.
            status = fuse_loop_mt(mount, loop) == 0 ? 0 : 1;
            fuse_loop_cfg_destroy(loop);
            fuse_remove_signal_handlers(fuse_get_session(mount));
        }
        // Teardown runs in the reverse order of set-up, and only for the steps that succeeded.
        fuse_unmount(mount);
    }
    fuse_destroy(mount);
    return status;
}

int main(int argc, char** argv) {
    // Wrong usage exits with 2; every other start-up failure exits with 1.
    if (argc != 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL\n", argv[0]);
        return 2;
    }
    // Kept open for the life of the process as the base of every *at call.
    fs.backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fs.backing < 0) {
        perror(argv[1]);
        return 1;
    }
    fs.controlPath = argv[3];
    // Loaded once before the watcher starts and before mounting, so the first operations already
    // see the commands.
    LoadControl();
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, WatchControl, NULL) != 0)
        return 1;
    pthread_detach(watcher);
    return Serve(argv[0], argv[2]);
}
