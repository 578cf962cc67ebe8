"""The harness's list of record keys: a key the tests' setup library never
writes is a harness error, and the list itself holds only keys that the
library's sources write (so a misspelling in the list cannot hide one in
a test)."""

import os
import re
import unittest

from harness import RECORD_KEYS, HarnessError, Record

SETUPLIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "setuplib")


def written_keys():
    """Literal keys given to the library's record helpers, and the key
    arguments of record_handle_kind."""
    keys = set()
    for name in os.listdir(SETUPLIB):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(SETUPLIB, name)) as f:
            text = f.read()
        keys |= set(re.findall(r'\b(?:lt_record|lt_record_bytes|record_address|record_hex)\("([a-z0-9_]+)"',
                               text))
        for call in re.findall(r'record_handle_kind\("([a-z_]+)", "([a-z_]+)"', text):
            keys |= set(call)
    return keys


class RecordKeys(unittest.TestCase):
    def test_unknown_key_is_a_harness_error(self):
        record = Record("called=1\nthread3_at=0000000000001000\n")
        self.assertIn("called", record)
        self.assertEqual(record.get("thread3_at"), "0000000000001000")
        for lookup in (lambda: "caled" in record, lambda: record.get("argument_releasd"),
                       lambda: record.all("thread_3_at")):
            with self.assertRaises(HarnessError):
                lookup()

    def test_every_listed_key_is_written_by_the_library(self):
        self.assertEqual(sorted(RECORD_KEYS - written_keys()), [])
        self.assertEqual(sorted(written_keys() - RECORD_KEYS), [])


if __name__ == "__main__":
    unittest.main()
