"""Caller origins that the relay must not send a browser to on an operator's
behalf: scripts and documents, targets a browser reads as another host, and
look-alikes of listed origins (app.example.org, *.example.net). As the relay
holds them, after decoding the query."""

from urllib.parse import quote

HOSTILE_ORIGINS = [
    "https://evil.example/",
    "javascript:alert(document.domain)//",
    "data:text/html,x",
    "//evil.example/",
    "/\\\\evil.example",
    "/\t/evil.example",
    "https://app.example.org@evil.example/",
    "https://app.example.org.evil.example/",
    "https://example.net/",
    "https://evilexample.net/",
]


def query_value(value):
    """`value` (text or bytes) written into a query, every byte but letters,
    digits and a few marks escaped."""
    return quote(value, safe=":/@,")
