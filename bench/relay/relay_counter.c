// A counting receiver for the relay's benchmark: binds 127.0.0.1:PORT (0: the system chooses and
// the first line says which), counts the datagrams that arrive, and after IDLE seconds without one
// (once the first has come), or on SIGTERM, prints the count. Kept as plain as a receiver can be,
// so that what it measures is the relay and not itself.
//
//   relay_counter PORT IDLE_SECONDS
//   -> "port 40123" then "received 2000000 datagrams in 10.000 s"

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 64, kSize = 9216 };

static volatile sig_atomic_t g_stop = 0;
static void Stop(int signal) { (void)signal; g_stop = 1; }

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: relay_counter PORT IDLE_SECONDS\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int room = 64 << 20;
  // Root may go beyond net.core.rmem_max; others get what it allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &length) != 0) {
    perror("relay_counter");
    return 2;
  }
  printf("port %u\n", ntohs(a.sin_port));
  fflush(stdout);
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);

  static unsigned char buffers[kBatch][kSize];
  struct mmsghdr messages[kBatch];
  struct iovec vectors[kBatch];
  const double idle = atof(argv[2]);
  unsigned long long received = 0;
  double first = 0, last = 0;
  while (!g_stop) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (received > 0 && Now() - last > idle) break;
      continue;
    }
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        vectors[i].iov_base = buffers[i];
        vectors[i].iov_len = kSize;
        memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, NULL);
      if (n <= 0) break;
      last = Now();
      if (received == 0) first = last;
      received += (unsigned long long)n;
    }
  }
  printf("received %llu datagrams in %.3f s\n", received, received ? last - first : 0.0);
  return 0;
}
