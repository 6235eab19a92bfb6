/* A passthrough FUSE file system over a backing folder that behaves like a
 * network share that drops or lags, for the Wine field checks.
 *
 *   dropfs BACKING CONTROL MOUNTPOINT [FUSE OPTIONS...]
 *
 * Two switches, read from files in CONTROL (a folder outside the mount) at
 * every operation, so that a test turns them on and off with touch and rm:
 *   CONTROL/drop   while it exists, every operation fails with EIO, as a
 *                  share whose server has gone away.
 *   CONTROL/lag    holds a number N: while nobody has a regular file open,
 *                  asking for its size and times gives those it had N
 *                  seconds ago, as a share's listing cache that lags behind
 *                  the file; while it is open, its own, as a share answers
 *                  for an open handle. (The kernel asks by inode either way,
 *                  so "open" is what tells a listing from a handle here.)
 *
 * Each open of a file is logged to CONTROL/opens as "SECONDS PATH", the
 * seconds since 1970 with their fraction.
 *
 * Attributes and names are never cached by the kernel, so a switch takes
 * effect at the next operation; reads and writes bypass the page cache.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static char backing[PATH_MAX];
static char control[PATH_MAX - 16]; /* room for "/drop" and "/lag" */

static int real(char* out, const char* path) {
  int n = snprintf(out, PATH_MAX, "%s%s", backing, path);
  return n < PATH_MAX ? 0 : -ENAMETOOLONG;
}

static int dropped(void) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s/drop", control);
  return access(p, F_OK) == 0;
}

static long lag_seconds(void) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s/lag", control);
  FILE* f = fopen(p, "r");
  if (!f) return 0;
  long n = 0;
  if (fscanf(f, "%ld", &n) != 1) n = 0;
  fclose(f);
  return n > 0 ? n : 0;
}

/* What each regular file looked like when it was looked up, oldest first:
 * a new entry whenever its size or times differ from the last one seen. */
#define KEPT 16
struct seen {
  char path[PATH_MAX];
  int opened; /* handles open on it now */
  int count;
  time_t at[KEPT];
  struct stat st[KEPT];
  struct seen* next;
};
static struct seen* history;
static pthread_mutex_t history_lock = PTHREAD_MUTEX_INITIALIZER;

static int same_version(const struct stat* a, const struct stat* b) {
  return a->st_size == b->st_size && a->st_mtim.tv_sec == b->st_mtim.tv_sec &&
         a->st_mtim.tv_nsec == b->st_mtim.tv_nsec && a->st_ino == b->st_ino;
}

/* The entry of path, made when missing; NULL when out of memory.
 * Called with history_lock held. */
static struct seen* seen_of(const char* path) {
  struct seen* s = history;
  while (s && strcmp(s->path, path) != 0) s = s->next;
  if (!s && (s = calloc(1, sizeof *s)) != NULL) {
    snprintf(s->path, sizeof s->path, "%s", path);
    s->next = history;
    history = s;
  }
  return s;
}

static void log_open(const char* path) {
  char p[PATH_MAX];
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  snprintf(p, sizeof p, "%s/opens", control);
  FILE* f = fopen(p, "a");
  if (!f) return;
  fprintf(f, "%lld.%03ld %s\n", (long long)t.tv_sec, t.tv_nsec / 1000000, path);
  fclose(f);
}

static void count_open(const char* path, int delta) {
  if (delta > 0) log_open(path);
  pthread_mutex_lock(&history_lock);
  struct seen* s = path ? seen_of(path) : NULL;
  if (s) s->opened += delta;
  pthread_mutex_unlock(&history_lock);
}

/* Records st as seen now and, when lag is on and nobody has the file open,
 * replaces it by the newest version seen at least lag seconds ago (the
 * oldest known when none is). */
static void remember_and_lag(const char* path, struct stat* st, long lag) {
  time_t now = time(NULL);
  pthread_mutex_lock(&history_lock);
  struct seen* s = seen_of(path);
  if (!s) {
    pthread_mutex_unlock(&history_lock);
    return;
  }
  if (s->count == 0 || !same_version(&s->st[s->count - 1], st)) {
    if (s->count == KEPT) {
      memmove(&s->at[0], &s->at[1], (KEPT - 1) * sizeof s->at[0]);
      memmove(&s->st[0], &s->st[1], (KEPT - 1) * sizeof s->st[0]);
      s->count--;
    }
    s->at[s->count] = now;
    s->st[s->count] = *st;
    s->count++;
  }
  if (lag > 0 && s->opened == 0) {
    int pick = 0;
    for (int i = 0; i < s->count; i++)
      if (s->at[i] <= now - lag) pick = i;
    st->st_size = s->st[pick].st_size;
    st->st_blocks = s->st[pick].st_blocks;
    st->st_mtim = s->st[pick].st_mtim;
    st->st_ctim = s->st[pick].st_ctim;
  }
  pthread_mutex_unlock(&history_lock);
}

#define GUARD()                 \
  do {                          \
    if (dropped()) return -EIO; \
  } while (0)
#define REAL(var, path)       \
  char var[PATH_MAX];         \
  do {                        \
    int e_ = real(var, path); \
    if (e_) return e_;        \
  } while (0)

static void* d_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->hard_remove = 1;
  return NULL;
}

static int d_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  GUARD();
  int r;
  if (fi)
    r = fstat((int)fi->fh, st);
  else {
    REAL(p, path);
    r = lstat(p, st);
  }
  if (r == -1) return -errno;
  if (S_ISREG(st->st_mode) && !fi) remember_and_lag(path, st, lag_seconds());
  return 0;
}

static int d_access(const char* path, int mask) {
  GUARD();
  REAL(p, path);
  return access(p, mask) == -1 ? -errno : 0;
}

static int d_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off, (void)fi, (void)flags;
  GUARD();
  REAL(p, path);
  DIR* d = opendir(p);
  if (!d) return -errno;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)(e->d_type << 12);
    if (filler(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(d);
  return 0;
}

static int d_mkdir(const char* path, mode_t mode) {
  GUARD();
  REAL(p, path);
  return mkdir(p, mode) == -1 ? -errno : 0;
}

static int d_unlink(const char* path) {
  GUARD();
  REAL(p, path);
  return unlink(p) == -1 ? -errno : 0;
}

static int d_rmdir(const char* path) {
  GUARD();
  REAL(p, path);
  return rmdir(p) == -1 ? -errno : 0;
}

static int d_rename(const char* from, const char* to, unsigned int flags) {
  GUARD();
  REAL(a, from);
  REAL(b, to);
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, flags) == -1 ? -errno : 0;
}

static int d_link(const char* from, const char* to) {
  GUARD();
  REAL(a, from);
  REAL(b, to);
  return link(a, b) == -1 ? -errno : 0;
}

static int d_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  GUARD();
  if (fi) return fchmod((int)fi->fh, mode) == -1 ? -errno : 0;
  REAL(p, path);
  return chmod(p, mode) == -1 ? -errno : 0;
}

static int d_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  GUARD();
  if (fi) return fchown((int)fi->fh, uid, gid) == -1 ? -errno : 0;
  REAL(p, path);
  return lchown(p, uid, gid) == -1 ? -errno : 0;
}

static int d_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  GUARD();
  if (fi) return ftruncate((int)fi->fh, size) == -1 ? -errno : 0;
  REAL(p, path);
  return truncate(p, size) == -1 ? -errno : 0;
}

static int d_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  GUARD();
  if (fi) return futimens((int)fi->fh, tv) == -1 ? -errno : 0;
  REAL(p, path);
  return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == -1 ? -errno : 0;
}

static int d_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  GUARD();
  REAL(p, path);
  int fd = open(p, fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = (uint64_t)fd;
  count_open(path, +1);
  return 0;
}

static int d_open(const char* path, struct fuse_file_info* fi) {
  GUARD();
  REAL(p, path);
  int fd = open(p, fi->flags);
  if (fd == -1) return -errno;
  fi->fh = (uint64_t)fd;
  count_open(path, +1);
  return 0;
}

static int d_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  GUARD();
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n == -1 ? -errno : (int)n;
}

static int d_write(const char* path, const char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi) {
  (void)path;
  GUARD();
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n == -1 ? -errno : (int)n;
}

static int d_statfs(const char* path, struct statvfs* st) {
  GUARD();
  REAL(p, path);
  return statvfs(p, st) == -1 ? -errno : 0;
}

static int d_flush(const char* path, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  GUARD();
  return 0;
}

/* Closing always releases the backing file, dropped or not: the kernel
 * does not ask again. */
static int d_release(const char* path, struct fuse_file_info* fi) {
  close((int)fi->fh);
  count_open(path, -1);
  return 0;
}

static int d_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  GUARD();
  int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return r == -1 ? -errno : 0;
}

static int d_opendir(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  GUARD();
  REAL(p, path);
  struct stat st;
  if (stat(p, &st) == -1) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

static const struct fuse_operations ops = {
    .init = d_init,
    .getattr = d_getattr,
    .access = d_access,
    .readdir = d_readdir,
    .opendir = d_opendir,
    .mkdir = d_mkdir,
    .unlink = d_unlink,
    .rmdir = d_rmdir,
    .rename = d_rename,
    .link = d_link,
    .chmod = d_chmod,
    .chown = d_chown,
    .truncate = d_truncate,
    .utimens = d_utimens,
    .create = d_create,
    .open = d_open,
    .read = d_read,
    .write = d_write,
    .statfs = d_statfs,
    .flush = d_flush,
    .release = d_release,
    .fsync = d_fsync,
};

int main(int argc, char* argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s BACKING CONTROL MOUNTPOINT [FUSE OPTIONS...]\n", argv[0]);
    return 2;
  }
  char c[PATH_MAX];
  if (!realpath(argv[1], backing) || !realpath(argv[2], c) || strlen(c) >= sizeof control) {
    perror("dropfs");
    return 2;
  }
  memcpy(control, c, strlen(c) + 1);
  /* fuse_main sees: program, mount point, options. */
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &ops, NULL);
}
