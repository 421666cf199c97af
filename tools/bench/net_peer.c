/* tools/bench/net_peer.c
 * The network bench's peer: keeps up to WINDOW requests in flight to one guest and times each answer on its
 * own monotonic clock, so that what it reports is the guest's pace and not the wait of a client that sends
 * one request and sleeps until its answer. Built for the host by net_bench.py and run inside the bench's
 * network namespace; the same program measures Kovex and the Linux guest.
 *
 *   net_peer icmp ADDRESS WINDOW COUNT SECONDS INTERVAL_US
 *   net_peer udp ADDRESS PORT WINDOW COUNT SECONDS INTERVAL_US
 *
 * icmp: echo requests (RFC 792) over a raw socket, 56 bytes of data as ping sends; an answer is the echo
 *       reply from ADDRESS with this process's identifier and an outstanding sequence number.
 * udp:  datagrams of 20 bytes to ADDRESS:PORT from one bound port; any datagram back from ADDRESS:PORT is an
 *       answer. The answers carry nothing of the request (Kovex's UDPCAT answers a fixed text), so each one
 *       is taken for the oldest request still outstanding: on this wire nothing reorders datagrams.
 *
 * At most COUNT requests go out, none after SECONDS, and the run ends when every request is answered or lost
 * or at SECONDS plus the loss timeout, whichever comes first. A new request leaves when fewer than WINDOW
 * are outstanding and at least INTERVAL_US microseconds after the previous one (0: at once). A request not
 * answered within LOSS_TIMEOUT_MS is counted lost and frees its place in the window.
 *
 * Output, one line: sent N answered N lost N late N seconds S rate R median_us M p99_us P cpu_seconds C
 *   seconds: from the first request to the last answer; rate: answers per second over that time;
 *   late: answers to requests already counted lost (icmp; for udp they are taken by the next request);
 *   median_us, p99_us: round trips, from just before the request was handed to the host to the host's
 *   receive stamp of its answer (SO_TIMESTAMPNS); cpu_seconds: the processor time this peer used, so a
 *   reader can see whether the peer itself was the limit.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define LOSS_TIMEOUT_MS 200
#define MAX_COUNT 1000000
#define MAX_WINDOW 1024
#define ICMP_DATA_BYTES 56
#define UDP_DATA_BYTES 20
#define ICMP_ECHO_REQUEST 8
#define ICMP_ECHO_REPLY 0

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Round trips are read on the wall clock, since that is the clock of the host's receive stamps. */
static double wall_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static uint16_t internet_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += (uint32_t)(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

static int compare_doubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Nearest-rank percentile of sorted values. */
static double percentile(const double* sorted, long n, double fraction) {
    long rank = (long)(fraction * (double)n + 0.999999999);
    if (rank < 1) rank = 1;
    return sorted[rank - 1];
}

static void usage(void) {
    fprintf(stderr, "usage: net_peer icmp ADDRESS WINDOW COUNT SECONDS INTERVAL_US\n"
                    "       net_peer udp ADDRESS PORT WINDOW COUNT SECONDS INTERVAL_US\n");
    exit(2);
}

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const int icmp = strcmp(argv[1], "icmp") == 0;
    if (!icmp && strcmp(argv[1], "udp") != 0) usage();
    if (argc != (icmp ? 7 : 8)) usage();
    int arg = 2;
    struct sockaddr_in guest = {0};
    guest.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[arg++], &guest.sin_addr) != 1) usage();
    if (!icmp) guest.sin_port = htons((uint16_t)atoi(argv[arg++]));
    const long window = atol(argv[arg++]);
    const long count = atol(argv[arg++]);
    const double seconds = atof(argv[arg++]);
    const double interval = atof(argv[arg++]) / 1e6;
    if (window < 1 || window > MAX_WINDOW || count < 1 || count > MAX_COUNT || seconds <= 0 || interval < 0)
        usage();

    int sock = icmp ? socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("net_peer: socket");
        return 1;
    }
    if (!icmp) {
        struct sockaddr_in local = {0};
        local.sin_family = AF_INET;
        if (bind(sock, (struct sockaddr*)&local, sizeof local) != 0) {
            perror("net_peer: bind");
            return 1;
        }
    }
    int buffer_bytes = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    /* Each answer carries the time the host received it, so a round trip does not include the wait until
     * this process is scheduled to read it. */
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        perror("net_peer: SO_TIMESTAMPNS");
        return 1;
    }

    /* Per request: when it left, on the monotonic clock (0 once answered or lost) and on the wall clock. */
    double* sent_at = calloc((size_t)count, sizeof *sent_at);
    double* sent_wall = calloc((size_t)count, sizeof *sent_wall);
    double* round_trips = calloc((size_t)count, sizeof *round_trips);
    if (sent_at == NULL || sent_wall == NULL || round_trips == NULL) {
        fprintf(stderr, "net_peer: out of memory\n");
        return 1;
    }
    const uint16_t identifier = (uint16_t)getpid();
    long sent = 0, answered = 0, lost = 0, late = 0, outstanding = 0;
    long oldest = 0; /* the first request that may still be outstanding */
    const double start = now_seconds();
    const double send_until = start + seconds;
    const double give_up = send_until + LOSS_TIMEOUT_MS / 1000.0;
    double first_sent = 0, last_answer = 0, next_send = start;

    for (;;) {
        double now = now_seconds();
        /* Requests past the loss timeout free their places. */
        while (oldest < sent && (sent_at[oldest] == 0 || now - sent_at[oldest] > LOSS_TIMEOUT_MS / 1000.0)) {
            if (sent_at[oldest] != 0) {
                sent_at[oldest] = 0;
                lost++;
                outstanding--;
            }
            oldest++;
        }
        if (now > give_up || (outstanding == 0 && (sent == count || now >= send_until))) break;

        while (outstanding < window && sent < count && now < send_until && now >= next_send) {
            uint8_t packet[64];
            size_t length;
            memset(packet, 0, sizeof packet);
            if (icmp) {
                length = 8 + ICMP_DATA_BYTES;
                packet[0] = ICMP_ECHO_REQUEST;
                packet[4] = (uint8_t)(identifier >> 8);
                packet[5] = (uint8_t)identifier;
                packet[6] = (uint8_t)(sent >> 8);
                packet[7] = (uint8_t)sent;
                for (size_t i = 8; i < length; i++) packet[i] = (uint8_t)i;
                uint16_t sum = internet_checksum(packet, length);
                packet[2] = (uint8_t)(sum >> 8);
                packet[3] = (uint8_t)sum;
            } else {
                length = (size_t)snprintf((char*)packet, sizeof packet, "kovex bench %08ld", sent);
                if (length > UDP_DATA_BYTES) length = UDP_DATA_BYTES;
            }
            const double leaving = wall_seconds();
            if (sendto(sock, packet, length, 0, (struct sockaddr*)&guest, sizeof guest) != (ssize_t)length) {
                if (errno == ENOBUFS || errno == EAGAIN) break; /* the host's queue is full: try again later */
                perror("net_peer: sendto");
                return 1;
            }
            now = now_seconds();
            if (sent == 0) first_sent = now;
            sent_wall[sent] = leaving;
            sent_at[sent++] = now;
            outstanding++;
            next_send = now + interval;
        }

        /* Wait for an answer, the next send or the oldest request's timeout, whichever is first. */
        double wake = give_up;
        if (oldest < sent && sent_at[oldest] + LOSS_TIMEOUT_MS / 1000.0 < wake)
            wake = sent_at[oldest] + LOSS_TIMEOUT_MS / 1000.0;
        if (outstanding < window && sent < count && next_send < wake) wake = next_send;
        double wait = wake - now_seconds();
        if (wait < 0) wait = 0;
        struct timespec timeout = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        struct pollfd ready = {sock, POLLIN, 0};
        if (ppoll(&ready, 1, &timeout, NULL) <= 0) continue;

        for (;;) {
            uint8_t reply[2048];
            struct sockaddr_in source;
            char control[256];
            struct iovec part = {reply, sizeof reply};
            struct msghdr message_header = {.msg_name = &source, .msg_namelen = sizeof source, .msg_iov = &part,
                                            .msg_iovlen = 1, .msg_control = control,
                                            .msg_controllen = sizeof control};
            ssize_t n = recvmsg(sock, &message_header, MSG_DONTWAIT);
            if (n < 0) break;
            const double arrived = now_seconds();
            double received_wall = 0;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&message_header); c != NULL; c = CMSG_NXTHDR(&message_header, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec stamp;
                    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    received_wall = (double)stamp.tv_sec + (double)stamp.tv_nsec / 1e9;
                }
            if (received_wall == 0) received_wall = wall_seconds();
            if (source.sin_addr.s_addr != guest.sin_addr.s_addr) continue;
            long request = -1;
            if (icmp) {
                /* A raw socket hands over the IP header too. */
                if (n < 20) continue;
                size_t header = (size_t)(reply[0] & 0x0F) * 4;
                if ((size_t)n < header + 8) continue;
                const uint8_t* message = reply + header;
                if (message[0] != ICMP_ECHO_REPLY || (uint16_t)(message[4] << 8 | message[5]) != identifier) continue;
                uint16_t sequence = (uint16_t)(message[6] << 8 | message[7]);
                /* The sequence number holds the request's low 16 bits: the outstanding one it names. */
                for (long r = oldest; r < sent; r++)
                    if ((uint16_t)r == sequence) {
                        request = r;
                        break;
                    }
                if (request < 0 || sent_at[request] == 0) {
                    late++;
                    continue;
                }
            } else {
                if (source.sin_port != guest.sin_port) continue;
                while (oldest < sent && sent_at[oldest] == 0) oldest++;
                if (oldest == sent) {
                    late++;
                    continue;
                }
                request = oldest;
            }
            round_trips[answered++] = received_wall - sent_wall[request];
            sent_at[request] = 0;
            outstanding--;
            last_answer = arrived;
        }
    }

    double elapsed = answered > 0 ? last_answer - first_sent : 0;
    qsort(round_trips, (size_t)answered, sizeof *round_trips, compare_doubles);
    double median = answered > 0 ? percentile(round_trips, answered, 0.5) : 0;
    double p99 = answered > 0 ? percentile(round_trips, answered, 0.99) : 0;
    struct rusage used;
    getrusage(RUSAGE_SELF, &used);
    double cpu = (double)(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                 (double)(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    printf("sent %ld answered %ld lost %ld late %ld seconds %.6f rate %.1f median_us %.1f p99_us %.1f cpu_seconds %.3f\n",
           sent, answered, lost, late, elapsed, elapsed > 0 ? (double)answered / elapsed : 0.0, median * 1e6,
           p99 * 1e6, cpu);
    return answered > 0 ? 0 : 1;
}
