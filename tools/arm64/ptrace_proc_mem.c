/* Preloaded into the arm64 wineserver only (tools/arm64/rig.sh), which runs
 * under qemu-user: qemu implements no ptrace, and the server uses it to
 * write a client's memory (a debuggee's "being debugged" flag, at its
 * start) and read it. Without it every process started under a debugger
 * dies at once.
 *
 * The server attaches (which stops the thread), waits for the stop, peeks
 * and pokes words, and detaches. Here: an attach only marks the thread, the
 * wait for it reports the stop at once, and words are read and written
 * through /proc/PID/mem, at the guest's address (qemu maps a 64-bit guest at
 * guest base 0). The threads the server works on are blocked in a server call
 * meanwhile. The debug-register sets read as empty. Built for aarch64-linux
 * by ./dev setup. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_ATTACHED 64

static pid_t attached[MAX_ATTACHED]; /* stopped by a pretended attach, stop not yet reported */

static void mark(pid_t tid) {
  for (int i = 0; i < MAX_ATTACHED; ++i) {
    if (attached[i] == 0 || attached[i] == tid) {
      attached[i] = tid;
      return;
    }
  }
}

static int take(pid_t tid) {
  for (int i = 0; i < MAX_ATTACHED; ++i) {
    if (attached[i] == tid && tid > 0) {
      attached[i] = 0;
      return 1;
    }
  }
  return 0;
}

/* /proc/PID/mem of the thread's process (a thread id names its process there too). */
static int mem_transfer(pid_t tid, unsigned long addr, void* buffer, int write) {
  char name[48];
  snprintf(name, sizeof name, "/proc/%d/mem", (int)tid);
  int fd = open(name, write ? O_WRONLY : O_RDONLY);
  if (fd == -1) return -1;
  ssize_t done = write ? pwrite(fd, buffer, sizeof(long), (off_t)addr)
                       : pread(fd, buffer, sizeof(long), (off_t)addr);
  close(fd);
  if (done != (ssize_t)sizeof(long)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

long ptrace(enum __ptrace_request request, ...) {
  va_list args;
  va_start(args, request);
  pid_t tid = va_arg(args, pid_t);
  void* addr = va_arg(args, void*);
  void* data = va_arg(args, void*);
  va_end(args);
  long word = 0;
  switch ((int)request) {
    case PTRACE_ATTACH:
      mark(tid);
      return 0;
    case PTRACE_DETACH:
    case PTRACE_CONT:
      take(tid);
      return 0;
    case PTRACE_PEEKDATA:
    case PTRACE_PEEKTEXT:
      if (mem_transfer(tid, (unsigned long)addr, &word, 0) == -1) return -1;
      errno = 0;
      return word;
    case PTRACE_POKEDATA:
    case PTRACE_POKETEXT:
      word = (long)data;
      return mem_transfer(tid, (unsigned long)addr, &word, 1);
    case PTRACE_GETREGSET: {
      struct iovec* iov = data;
      if (iov != NULL) memset(iov->iov_base, 0, iov->iov_len);
      return 0;
    }
    case PTRACE_SETREGSET:
      return 0;
    default:
      errno = EIO;
      return -1;
  }
}

/* The stop an attach would have caused, reported once (the server waits
 * with waitpid). */
pid_t waitpid(pid_t pid, int* status, int options) {
  if (take(pid)) {
    if (status != NULL) *status = (SIGSTOP << 8) | 0x7f;
    return pid;
  }
  return (pid_t)syscall(SYS_wait4, pid, status, options, NULL);
}
