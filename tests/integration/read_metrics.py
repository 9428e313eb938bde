#!/usr/bin/python3
"""Parses tessad's metrics with the Prometheus client's own parsers and prints every sample as
"name{label="value",...} value", labels sorted, one per line. The first argument names the form:
openmetrics or prometheus. A text that does not parse ends with status 1 and the parser's reason;
a missing parser with status 77."""
import sys

try:
    from prometheus_client.openmetrics import parser as openmetrics_parser
    from prometheus_client import parser as text_parser
except ImportError as error:
    print("python3-prometheus-client is not installed: %s" % error, file=sys.stderr)
    sys.exit(77)


def main():
    form = sys.argv[1]
    text = sys.stdin.read()
    parse = (openmetrics_parser.text_string_to_metric_families if form == "openmetrics"
             else text_parser.text_string_to_metric_families)
    try:
        families = list(parse(text))
    except Exception as error:  # the parsers raise plain ValueErrors and more
        print("does not parse: %r" % error, file=sys.stderr)
        sys.exit(1)
    for family in families:
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s{%s} %r" % (sample.name, labels, float(sample.value)))


main()
