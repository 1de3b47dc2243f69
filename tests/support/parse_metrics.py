#!/usr/bin/python3
"""Reads a metrics file with the Prometheus client's own text parser and prints what it found,
one line each, for the tests to compare:
    TYPE <family> <type>
    <sample name>{<label>=<value>,...} <value>      (labels sorted by name)
Exits 1 with the parser's complaint when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def escaped(value):
    """One line whatever the value holds: backslashes doubled, line feeds written as \\n."""
    return value.replace("\\", "\\\\").replace("\n", "\\n")


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = []
    try:
        for family in text_string_to_metric_families(text):
            lines.append("TYPE %s %s" % (family.name, family.type))
            for sample in family.samples:
                labels = ",".join("%s=%s" % (k, escaped(sample.labels[k]))
                                  for k in sorted(sample.labels))
                lines.append("%s{%s} %r" % (sample.name, labels, float(sample.value)))
    except Exception as e:  # the parser raises ValueError and others on bad input
        print("parse error: %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
