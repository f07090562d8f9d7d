"""A simulated router's trust in a CA, had the way a router has it: the CA's certificate appended
to the router's own CA bundle, the file libcurl (with OpenSSL) reads by default to verify servers.
The bundle is one of the router's files (private to it, kept across reboots)."""

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trust_ca(router, pem):
    """Makes programs in the router trust servers whose certificates the CA (PEM text) issued."""
    res = router.exec(["cat", "--", BUNDLE])
    bundle = res.stdout if res.returncode == 0 else ""  # a machine without ca-certificates has none
    if bundle and not bundle.endswith("\n"):
        bundle += "\n"
    router.write_file(BUNDLE, bundle + pem)
