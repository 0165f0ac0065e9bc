/* Connection churn against a Unix socket: THREADS threads each connect and close again as fast
 * as they can, blocking connects as most clients make them, until SIGTERM or SIGINT. Then it
 * prints "CONNECTS connects, FAILED failed" and exits.
 *
 *   churn SOCKET THREADS */

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};
static atomic_long connects, failed;
static volatile sig_atomic_t stop;

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static void* churn(void* arg) {
    (void)arg;
    while (!stop) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            atomic_fetch_add(&failed, 1);
            continue;
        }
        if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) atomic_fetch_add(&connects, 1);
        else atomic_fetch_add(&failed, 1);
        close(fd);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3 || strlen(argv[1]) >= sizeof addr.sun_path || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: %s SOCKET THREADS\n", argv[0]);
        return 2;
    }
    strcpy(addr.sun_path, argv[1]);
    const int count = atoi(argv[2]);
    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    pthread_t* threads = calloc((size_t)count, sizeof *threads);
    for (int i = 0; i < count; ++i) pthread_create(&threads[i], NULL, churn, NULL);
    while (!stop) pause();
    for (int i = 0; i < count; ++i) pthread_join(threads[i], NULL);
    printf("%ld connects, %ld failed\n", atomic_load(&connects), atomic_load(&failed));
    free(threads);
    return 0;
}
