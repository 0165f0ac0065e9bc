/* The floor for the start-up benchmark: the least a client can do for one command. Like
 * velk_indexer it opens one probe connection, then one connection per call, sends the same
 * HTTP request bytes and reads each whole response; it prints the last response's body.
 *   c_client SOCKET ping | health | search DB QUERY [LIMIT]
 * Names and queries are sent as given: no JSON escaping, which the benchmark does not need. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char *sock_path;

static int connect_unix(void) {
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(sock_path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, sock_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* One call on a new connection; the body of the response is left in *body (malloc'd). */
static int call(const char *method, const char *params, int id, char **body, size_t *body_len) {
    char payload[4096], request[4608];
    int plen = snprintf(payload, sizeof payload, "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":%s,\"id\":%d}",
                        method, params, id);
    if (plen < 0 || (size_t)plen >= sizeof payload) return -1;
    int rlen = snprintf(request, sizeof request,
                        "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                        "content-length: %d\r\n\r\n%s",
                        plen, payload);
    if (rlen < 0 || (size_t)rlen >= sizeof request) return -1;

    int fd = connect_unix();
    if (fd < 0 || write_all(fd, request, (size_t)rlen) != 0) return -1;

    size_t cap = 4096, len = 0, head_end = 0, want = 0;
    char *buf = malloc(cap);
    for (;;) {
        if (len == cap) buf = realloc(buf, cap *= 2);
        ssize_t n = read(fd, buf + len, cap - len);
        if (n <= 0) break;
        len += (size_t)n;
        if (head_end == 0) {
            char *end = memmem(buf, len, "\r\n\r\n", 4);
            if (end == NULL) continue;
            head_end = (size_t)(end - buf) + 4;
            for (char *line = buf; line < end; line = strstr(line, "\r\n") + 2)
                if (strncasecmp(line, "content-length:", 15) == 0) want = strtoul(line + 15, NULL, 10);
        }
        if (len - head_end >= want) break;
    }
    close(fd);
    if (head_end == 0 || len - head_end < want) {
        free(buf);
        return -1;
    }
    *body = buf;
    memmove(buf, buf + head_end, want);
    *body_len = want;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: c_client SOCKET ping|health|search DB QUERY [LIMIT]\n");
        return 2;
    }
    sock_path = argv[1];
    const char *command = argv[2];

    int probe = connect_unix();
    if (probe < 0) {
        perror("connect");
        return 1;
    }
    close(probe);

    char *body = NULL;
    size_t len = 0;
    int failed;
    if (strcmp(command, "ping") == 0) {
        failed = call("server.ping", "{}", 1, &body, &len);
    } else if (strcmp(command, "health") == 0) {
        failed = call("rpc.health", "{}", 1, &body, &len);
    } else if (strcmp(command, "search") == 0 && argc >= 5) {
        char params[2048];
        snprintf(params, sizeof params, "{\"name\":\"%s\"}", argv[3]);
        failed = call("db.select", params, 1, &body, &len);
        if (!failed) {
            free(body);
            snprintf(params, sizeof params, "{\"query\":{\"match\":\"%s\"},\"limit\":%s}", argv[4],
                     argc >= 6 ? argv[5] : "10");
            failed = call("search.query", params, 2, &body, &len);
        }
    } else {
        fprintf(stderr, "c_client: unknown command %s\n", command);
        return 2;
    }
    if (failed) {
        fprintf(stderr, "c_client: call failed\n");
        return 1;
    }
    fwrite(body, 1, len, stdout);
    fputc('\n', stdout);
    free(body);
    return 0;
}
