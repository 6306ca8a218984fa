"""Reads a pytest JUnit report and fails when a test was skipped for a reason
other than the allowed ones, or when the report holds no test at all.

    python .ci/check_skips.py REPORT.xml [--allow TEXT]...

A skip is allowed when the test's name or its reason contains one of the
TEXTs. Anything else (a missing package, a missing function, a platform the
step should have) means the step did not test what it is there to test.
"""

import argparse
import sys
import xml.etree.ElementTree as ET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("report")
    parser.add_argument("--allow", action="append", default=[], metavar="TEXT")
    args = parser.parse_args()

    try:
        root = ET.parse(args.report).getroot()
    except (OSError, ET.ParseError) as e:
        sys.exit(f"check_skips: no readable test report: {e}")
    cases = list(root.iter("testcase"))
    if not cases:
        sys.exit(f"check_skips: {args.report} holds no test")

    allowed, unexpected = 0, []
    for case in cases:
        for skipped in case.findall("skipped"):
            # A skip while collecting a module says "collection skipped" and
            # gives its reason in the text.
            reason = " ".join(filter(None, [skipped.get("message"), (skipped.text or "").strip()]))
            what = f"{case.get('classname')}::{case.get('name')}: {reason}"
            if any(text in what for text in args.allow):
                allowed += 1
            else:
                unexpected.append(what)
    if unexpected:
        print(f"check_skips: {len(unexpected)} test(s) skipped for a reason this step does not allow:",
              file=sys.stderr)
        for line in unexpected:
            print("  " + line, file=sys.stderr)
        sys.exit(1)
    print(f"check_skips: {len(cases)} tests, {allowed} skipped for an allowed reason")


if __name__ == "__main__":
    main()
