/*
 * The physical limit the latency figures are judged against: a loopback listener that does a
 * blocking recv and takes the clock the moment it returns, nothing else.
 *
 * Usage: bare_receiver LIMIT TIMEOUT_S OUT
 *   Prints its port on standard output, takes one connection, and for each of at most LIMIT
 *   reads writes "<CLOCK_MONOTONIC ns> <bytes>\n" to OUT ("-" for standard output). Ends at
 *   the peer's close, after LIMIT reads, or when the listener or a read sees nothing for
 *   TIMEOUT_S seconds.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIMIT TIMEOUT_S OUT\n", argv[0]);
        return 2;
    }
    long limit = strtol(argv[1], NULL, 10);
    struct timeval timeout = {.tv_sec = strtol(argv[2], NULL, 10)};
    int out = strcmp(argv[3], "-") == 0 ? STDOUT_FILENO : open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0)
        fail("open");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0)
        fail("listen");
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);

    int connection = accept(listener, NULL, NULL);
    if (connection < 0)
        fail("accept");
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    char buffer[1024];
    for (long reads = 0; reads < limit; ++reads) {
        ssize_t received = recv(connection, buffer, sizeof buffer, 0);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (received <= 0)
            break;
        char line[64];
        int n = snprintf(line, sizeof line, "%lld %zd\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, received);
        if (write(out, line, (size_t)n) != n)
            fail("write");
    }
    close(connection);
    close(listener);
    return 0;
}
