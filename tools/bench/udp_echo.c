/* tools/bench/udp_echo.c
 * The reference guest's UDP echo: every datagram that reaches the port goes back to its sender unchanged.
 * Built static for i386 by net_bench.py and run from the reference guest's initramfs (busybox has no UDP
 * server of its own). Usage: udp_echo PORT
 */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: udp_echo PORT\n");
        return 2;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    local.sin_port = htons((unsigned short)atoi(argv[1]));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (sock < 0 || bind(sock, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("udp_echo");
        return 1;
    }
    char buffer[2048];
    for (;;) {
        struct sockaddr_in peer;
        socklen_t peer_length = sizeof peer;
        ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, (struct sockaddr*)&peer, &peer_length);
        if (n >= 0) sendto(sock, buffer, (size_t)n, 0, (struct sockaddr*)&peer, peer_length);
    }
}
