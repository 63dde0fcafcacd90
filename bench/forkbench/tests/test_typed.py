"""The type check covers every Python file of the project: mypy.ini's file
list holds each command of bench/ and each folder of Python modules, so a
file added outside them is found here rather than left unchecked."""

import configparser
import os
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def python_files() -> list[str]:
    """Every Python file under the project's root, relative to it: a .py
    file, or one whose first line starts it with python; the build folders
    and git's aside."""
    found: list[str] = []
    for folder, subfolders, files in os.walk(ROOT):
        subfolders[:] = [name for name in subfolders
                         if not (folder == ROOT and name == "build") and
                         not name.startswith(".") and name != "__pycache__"]
        for name in files:
            path = os.path.join(folder, name)
            if not name.endswith(".py"):
                with open(path, "rb") as source:
                    first = source.readline(128)
                if not (first.startswith(b"#!") and b"python" in first):
                    continue
            found.append(os.path.relpath(path, ROOT))
    return sorted(found)


def checked() -> list[str]:
    """mypy.ini's files, relative to the project's root."""
    config = configparser.ConfigParser()
    config.read(os.path.join(ROOT, "mypy.ini"))
    return [item.strip() for item in config["mypy"]["files"].split(",") if item.strip()]


class TypeCheck(unittest.TestCase):
    def test_every_python_file_is_in_the_type_check(self) -> None:
        listed = checked()
        for path in listed:
            with self.subTest(listed=path):
                self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
        files = python_files()
        self.assertIn("bench/compare", files)
        for path in files:
            with self.subTest(path=path):
                self.assertTrue(any(path == item or path.startswith(item + "/") for item in listed),
                                f"{path} is not in mypy.ini's files")


if __name__ == "__main__":
    unittest.main()
