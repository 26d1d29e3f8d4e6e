#!/usr/bin/env python3
"""Writes the seed corpus of metrics_http_fuzzer into corpus/.

The seeds are committed; run this again only to change them:
    python3 fuzz/metrics_http/make_seeds.py
Each seed is: bound byte (0: the server's 8192), chunking byte (low 4 bits
k: chunks of 1 to 2^k bytes; high 4 bits seed their sizes), then the bytes a
client sends (see the fuzzer's opening comment).
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

SERVER_BOUND = 0
ONE_BYTE = 0x00    # byte by byte
SMALL = 0x33       # 1 to 8 bytes
LARGE = 0x5c       # 1 to 4096 bytes

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\n\r\n"
# What a Prometheus server sends for a scrape.
PROMETHEUS = (b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nUser-Agent: Prometheus/2.42.0\r\n"
              b"Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
              b"text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n"
              b"X-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n")
CURL = b"GET /metrics HTTP/1.1\r\nHost: localhost:9464\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"


def seed(bound, chunking, stream):
    return bytes([bound, chunking]) + stream


SEEDS = {
    "scrape": seed(SERVER_BOUND, LARGE, SCRAPE),
    "prometheus": seed(SERVER_BOUND, SMALL, PROMETHEUS),
    "curl_trickled": seed(SERVER_BOUND, ONE_BYTE, CURL),
    "head_method": seed(SERVER_BOUND, SMALL, b"HEAD /metrics HTTP/1.1\r\n\r\n"),
    "query": seed(SERVER_BOUND, LARGE, b"GET /metrics?name[]=krel_host_calls_total HTTP/1.1\r\n\r\n"),
    "bare_line_feeds": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.1\nHost: x\n\n"),
    "http10_keep_alive": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
    "http10": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.0\r\n\r\n"),
    "connection_close": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n" + SCRAPE),
    "pipelined": seed(SERVER_BOUND, SMALL, SCRAPE + b"GET /nothing HTTP/1.1\r\n\r\n" + b"POST / HTTP/1.1\r\n\r\n"),
    "post_empty_body": seed(SERVER_BOUND, SMALL, b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
    "body": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"),
    "chunked": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    "no_version": seed(SERVER_BOUND, SMALL, b"GET /metrics\r\n\r\n"),
    "http2": seed(SERVER_BOUND, SMALL, b"GET /metrics HTTP/2.0\r\n\r\n"),
    "http2_preface": seed(SERVER_BOUND, LARGE, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    "tls_hello": seed(SERVER_BOUND, LARGE, bytes.fromhex("16030100a5010000a10303") + bytes(32) + b"\x00\x00\x02\x13\x01"),
    "too_large": seed(SERVER_BOUND, LARGE, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 8200 + b"\r\n\r\n"),
    "at_the_bound": seed(SERVER_BOUND, LARGE, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (8192 - 30) + b"\r\n\r\n"),
    "small_bound_fits": seed(len(SCRAPE), SMALL, SCRAPE + SCRAPE),
    "small_bound_one_short": seed(len(SCRAPE) - 1, ONE_BYTE, SCRAPE),
    "silent_trickle": seed(SERVER_BOUND, ONE_BYTE, b"GET /metrics HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
