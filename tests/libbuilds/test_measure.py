"""The build-line tables of docs/library-builds.md are what a run gives:
every build of the matrix measured afresh (measure.py) and its tables
compared with the committed ones, line for line (but for the cells that
rest on junk a walk read, see measure.comparable). `measure.py --out DIR
--record` writes them again after a change that moves a figure.

Beyond the figures, what no figure may hide: a line the symbolizer places
is placed where the debug runner saw it (module and offset), and the
builds that keep standard frames carry the whole chain."""

import os
import unittest

import measure


def out_folder():
    folder = os.environ.get("LIBBUILDS_OUT")
    if not folder:
        raise unittest.SkipTest("LIBBUILDS_OUT is not set")
    return folder


class BuildLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = measure.measure(measure.TOP, out_folder(), min(8, os.cpu_count() or 4))
        cls.by_key = {r["key"]: r for r in cls.rows}
        # For libbuilds.readme, which checks the README's lines against it.
        measure.store_corpus.write_json(os.path.join(out_folder(), "measured.json"), cls.rows)

    def test_tables_are_the_committed_ones(self):
        lines = measure.tables(self.rows)
        with open(os.path.join(out_folder(), "library-builds.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.assertEqual(measure.comparable(measure.committed(), self.rows), measure.comparable(lines, self.rows),
                         "docs/library-builds.md differs from this run: measure.py --out DIR --record")

    def test_every_placed_line_is_where_it_ran(self):
        # Junk the walk read included: a line the symbolizer cannot prove
        # (a base on one word of the stack that junk fits as often) is
        # unproven, never placed.
        for r in self.rows:
            for f in r.get("faults", []):
                with self.subTest(build=r["key"], depth=f["depth"]):
                    self.assertEqual(f["placed"], f["right"], f)

    def test_standard_frames_carry_the_chain(self):
        # GCC's standard frames: every frame of the library but the leaf's
        # (a leaf opens none, so its caller's return address is not in the
        # chain), then the launcher; with leaf frames, every one.
        for key, missing in (("c-gcc-o2-fp-nounwind", 1), ("c-gcc-o2-fp-nosibling-nounwind", 1)):
            for f in self.by_key[key]["faults"]:
                with self.subTest(build=key, depth=f["depth"]):
                    self.assertTrue(f["runner_whole"], f)
                    self.assertEqual(f["carried"], f["true_lib"] - missing, f)
                    self.assertTrue(f["reaches"], f)
                    self.assertEqual(f["junk"], 0, f)


if __name__ == "__main__":
    unittest.main()
