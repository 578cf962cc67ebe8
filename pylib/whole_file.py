"""The one way the build's post-link steps write a file: whole or not at all.

A make that stops halfway through a step must not leave an image half
patched and newer than its inputs, which the next make would take as done.
The new bytes go to a file beside it and replace the old one in one rename,
with the old file's mode kept.
"""

import os
import shutil


def write_whole(path, data):
    part = path + ".part"
    with open(part, "wb") as f:
        f.write(data)
    if os.path.exists(path):
        shutil.copymode(path, part)
    os.replace(part, path)
