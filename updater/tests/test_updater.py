"""The real updater against bundles made with the real tar. Each run happens in a private mount
namespace with a fresh tmpfs on /tmp, so the fixed /tmp/update is private to the test; a
stand-in opkg (fakebin/opkg) records every call."""

import json
import os
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

BUILT_UPDATER = Path(os.environ["ORSO_BUILD_DIR"]) / "bin" / "updater"
SOURCE_DIR = Path(os.environ["ORSO_SOURCE_DIR"])
SOURCE_FAKEBIN = Path(__file__).resolve().parent / "fakebin"
# The build and source trees may themselves lie under /tmp, which the fresh tmpfs covers: the
# stage carries copies of the program and the stand-ins, reachable at these paths in the run.
UPDATER = "/tmp/.orso/updater"
FAKEBIN = "/tmp/.orso/fakebin"
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BUNDLE = "agent-1.2.3.tar.gz"
OPKG_LOG = "opkg-calls"  # beside the stage
PKG = "/tmp/update/agent-1.2.3"
DIR = None  # value in a bundle's file table: an empty directory

# The shell's working directory keeps the staged files reachable after /tmp is covered; files
# the setup and after steps write there are seen by the test. The stand-in's log of calls lies
# beside the stage, reached through the shell's /proc entry: the updater passes no descriptor on.
RUNNER = """
cd "$1" && shift && mount -t tmpfs tmpfs /tmp && cp -a . /tmp/ || exit 97
export OPKG_LOG="/proc/$$/cwd/../{log}"
{setup}
PATH="$RUN_PATH" {command} "$@"
rc=$?
{after}
exit $rc
"""

NOT_ARRAY = "Invalid manifest format: 'order' is not an array\n"
NOT_STRING = "Invalid manifest format: 'order' item is not a string\n"
BAD_JSON = "Failed to parse JSON manifest\n"
FAILED = "Update failed\n"
EXTRACT_FAILED = "Failed to extract tar.gz file"


@dataclass
class Result:
    rc: int
    out: str
    err: str
    calls: list  # the argument list of every opkg call, in order


def run(stage, *args, path=None, setup="", after="", fail=None, kill=None, wrap=()):
    log = stage.parent / OPKG_LOG
    log.unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPKG_")}
    env.update(RUN_PATH=path or f"{FAKEBIN}:{HOST_PATH}")
    if fail:
        env["OPKG_FAIL"] = fail
    if kill:
        env["OPKG_KILL"] = kill
    script = RUNNER.format(setup=setup, after=after, command=shlex.join([*wrap, UPDATER]), log=OPKG_LOG)
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
         str(stage), *args],
        env=env, capture_output=True, text=True, timeout=60)
    calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    assert proc.returncode != 97, proc.stderr
    return Result(proc.returncode, proc.stdout, proc.stderr, calls)


@pytest.fixture
def stage(tmp_path):
    path = tmp_path / "stage"
    tools = path / ".orso"
    tools.mkdir(parents=True)
    shutil.copy2(BUILT_UPDATER, tools / "updater")
    shutil.copytree(SOURCE_FAKEBIN, tools / "fakebin")
    return path


def make_bundle(stage, name, files, members=None):
    """Writes files ({relative path: text, bytes, DIR or ("symlink", target)}) to a source tree
    and packs it with tar czf into stage/name; members fixes the archive's member order."""
    src = stage.parent / ("src-" + name)
    src.mkdir()
    for rel, content in files.items():
        path = src / rel
        if content is DIR:
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            path.symlink_to(content[1])
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    order = ["--no-recursion", *members] if members else ["--sort=name", *sorted(os.listdir(src))]
    subprocess.run(["tar", "czf", str(stage / name), "-C", str(src), *order], check=True)
    return stage / name


def listing(bundle):
    """What tar -v prints while extracting the bundle."""
    return subprocess.run(["tar", "tzf", str(bundle)], capture_output=True, text=True,
                          check=True).stdout


def manifest(order):
    return json.dumps({"order": order})


def installs(*paths):
    return [["install", path] for path in paths]


def opkg_output(calls):
    return "".join("opkg " + " ".join(call) + "\n" for call in calls)


SHELL_NAME = "a b;$(touch pwned)`touch pwned2`'\"|&>x\t*.ipk"

OUTCOMES = [
    # id, manifest text, stand-in opkg failure (run keywords), items opkg gets, stderr, exit status
    ("installs-in-order",
     json.dumps({"version": "1.2.3", "order": ["a.ipk", "b.ipk"], "notes": {"order": 1}}),
     {}, ["a.ipk", "b.ipk"], "", 0),
    ("empty-order", manifest([]), {}, [], "", 0),
    ("item-not-string", manifest(["a.ipk", 5, "c.ipk"]), {}, ["a.ipk"], NOT_STRING + FAILED, 1),
    ("null-item", manifest([None]), {}, [], NOT_STRING + FAILED, 1),
    ("order-is-string", manifest("a.ipk"), {}, [], NOT_ARRAY + FAILED, 1),
    ("order-is-object", json.dumps({"order": {"0": "a.ipk"}}), {}, [], NOT_ARRAY + FAILED, 1),
    ("order-missing", json.dumps({"packages": ["a.ipk"]}), {}, [], NOT_ARRAY + FAILED, 1),
    ("invalid-json", '{"order": ["a.ipk"', {}, [], BAD_JSON + FAILED, 1),
    ("empty-file", "", {}, [], BAD_JSON + FAILED, 1),
    ("array-not-object", '["a.ipk"]', {}, [], BAD_JSON + FAILED, 1),
    ("string-not-object", '"x"', {}, [], BAD_JSON + FAILED, 1),
    ("install-fails", manifest(["a.ipk", "b.ipk", "c.ipk"]), {"fail": "b.ipk"},
     ["a.ipk", "b.ipk"], "Failed to install b.ipk\n" + FAILED, 1),
    ("install-killed", manifest(["a.ipk", "b.ipk", "c.ipk"]), {"kill": "a.ipk"},
     ["a.ipk"], "Failed to install a.ipk\n" + FAILED, 1),
    ("shell-characters", manifest([SHELL_NAME]), {}, [SHELL_NAME], "", 0),
]


@pytest.mark.parametrize("text,opkg_env,items,err,rc", [c[1:] for c in OUTCOMES],
                         ids=[c[0] for c in OUTCOMES])
def test_manifest_outcomes(stage, text, opkg_env, items, err, rc):
    bundle = make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": text,
                                         "agent-1.2.3/a.ipk": "a", "agent-1.2.3/b.ipk": "b"})
    result = run(stage, "/tmp/" + BUNDLE, **opkg_env)
    # Every package path is cut to 511 characters.
    calls = installs(*[f"{PKG}/{item}"[:511] for item in items])
    assert result.calls == calls
    assert result.err == err
    assert result.rc == rc
    assert result.out == (listing(bundle) + f"Found manifest file at: {PKG}/manifest.txt\n" +
                          opkg_output(calls) + ("Update successful\n" if rc == 0 else ""))
    # Nothing in a package name was run by a shell (it would have written into the stage).
    assert sorted(os.listdir(stage)) == sorted([BUNDLE, ".orso"])


def test_long_package_path_is_cut_to_511_characters(stage):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": manifest(["q" * 600])})
    result = run(stage, "/tmp/" + BUNDLE)
    assert result.rc == 0
    [[_, path]] = result.calls
    assert len(path) == 511 and path == f"{PKG}/" + "q" * (511 - len(PKG) - 1)


@pytest.mark.parametrize("name,package_dir", [
    ("agent-1.2.3.tar.gz", "agent-1.2.3"),
    ("base.gz", "base"),
    ("x.tgz", "x.tgz"),
    ("base.tar", "base.tar"),
    ("x.tar.tar.gz", "x.tar"),
    ("x.gz.gz", "x.gz"),
    ("1.2.0", "1.2.0"),
])
def test_package_directory_from_bundle_name(stage, name, package_dir):
    make_bundle(stage, name, {f"{package_dir}/manifest.txt": manifest(["a.ipk"]),
                              f"{package_dir}/a.ipk": "a"})
    result = run(stage, "/tmp/" + name)
    assert (result.rc, result.err) == (0, "")
    assert f"Found manifest file at: /tmp/update/{package_dir}/manifest.txt\n" in result.out
    assert result.calls == installs(f"/tmp/update/{package_dir}/a.ipk")


def bad_bundles(stage):
    good = make_bundle(stage, "good.tar.gz", {"agent-1.2.3/manifest.txt": manifest(["a.ipk"]),
                                              "agent-1.2.3/a.ipk": os.urandom(100000)})
    data = good.read_bytes()
    good.unlink()
    (stage / "corrupt.tar.gz").write_bytes(b"this is not a bundle\n")
    (stage / "truncated.tar.gz").write_bytes(data[: len(data) // 2])
    src = stage.parent / "plain"
    (src / "agent-1.2.3").mkdir(parents=True)
    (src / "agent-1.2.3" / "manifest.txt").write_text(manifest([]))
    subprocess.run(["tar", "cf", str(stage / "plain.tar.gz"), "-C", str(src), "agent-1.2.3"],
                   check=True)


@pytest.mark.parametrize("name", ["corrupt.tar.gz", "truncated.tar.gz", "plain.tar.gz",
                                  "missing.tar.gz"])
def test_bundle_tar_cannot_extract(stage, name):
    bad_bundles(stage)
    result = run(stage, "/tmp/" + name)
    assert result.rc == 1
    lines = result.err.splitlines()
    assert lines[-1] == EXTRACT_FAILED
    assert any(line.startswith("tar") for line in lines[:-1])  # tar's own complaint comes first
    assert "Found manifest" not in result.out
    assert result.calls == []


def test_tar_missing_from_path(stage):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": manifest(["a.ipk"])})
    result = run(stage, "/tmp/" + BUNDLE, path=FAKEBIN)
    assert (result.rc, result.out, result.calls) == (1, "", [])
    assert result.err == f"system: No such file or directory\n{EXTRACT_FAILED}\n"


def test_extraction_directory_cannot_be_created(stage):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": manifest(["a.ipk"])})
    result = run(stage, "/tmp/" + BUNDLE, setup=": > /tmp/update")
    assert (result.rc, result.out, result.calls) == (1, "", [])
    assert result.err == f"mkdir: /tmp/update: Not a directory\n{EXTRACT_FAILED}\n"


def test_opkg_missing_from_path(stage):
    bundle = make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": manifest(["a.ipk", "b.ipk"])})
    result = run(stage, "/tmp/" + BUNDLE, path=HOST_PATH)
    assert result.rc == 1
    assert result.out == listing(bundle) + f"Found manifest file at: {PKG}/manifest.txt\n"
    assert result.err == "system: No such file or directory\nFailed to install a.ipk\n" + FAILED


def test_no_manifest(stage):
    bundle = make_bundle(stage, BUNDLE, {"agent-1.2.3/a.ipk": "a", "other/readme": "x",
                                         "other/manifest.txt.bak": "{}", "docs/manifest.txt": DIR})
    result = run(stage, "/tmp/" + BUNDLE)
    assert (result.rc, result.out, result.calls) == (1, listing(bundle), [])
    assert result.err == "Failed to find manifest file\n"


def test_manifest_found_below_another_directory(stage):
    bundle = make_bundle(stage, BUNDLE, {"agent-1.2.3/a.ipk": "a",
                                         "docs/info/manifest.txt": manifest(["a.ipk"])})
    result = run(stage, "/tmp/" + BUNDLE)
    assert (result.rc, result.err) == (0, "")
    assert result.out == (listing(bundle) +
                          "Found manifest file at: /tmp/update/docs/info/manifest.txt\n" +
                          opkg_output(installs(f"{PKG}/a.ipk")) + "Update successful\n")
    assert result.calls == installs(f"{PKG}/a.ipk")


@pytest.mark.parametrize("members", [
    ["docs", "docs/manifest.txt", "docs/sub", "docs/sub/manifest.txt"],
    ["docs", "docs/sub", "docs/sub/manifest.txt", "docs/manifest.txt"],
], ids=["file-extracted-first", "directory-extracted-first"])
def test_search_is_depth_first_in_listing_order(stage, members):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/a.ipk": "a", "docs/manifest.txt": manifest(["a.ipk"]),
                                "docs/sub/manifest.txt": manifest(["b.ipk"])}, members)
    result = run(stage, "/tmp/" + BUNDLE, after="ls -f /tmp/update/docs > docs-order")
    order = (stage / "docs-order").read_text().split()
    # A subdirectory listed before the file is searched first and its manifest wins.
    if order.index("sub") < order.index("manifest.txt"):
        found, item = "/tmp/update/docs/sub/manifest.txt", "b.ipk"
    else:
        found, item = "/tmp/update/docs/manifest.txt", "a.ipk"
    assert f"Found manifest file at: {found}\n" in result.out
    assert result.calls == installs(f"{PKG}/{item}")


# Leaves /tmp/update/old/manifest.txt from an earlier run, listed before the package directory
# whichever order the filesystem lists entries in (a re-created entry moves to one end).
STALE_SETUP = """
stale() { mkdir -p /tmp/update/old && echo '{"order": ["stale.ipk"]}' > /tmp/update/old/manifest.txt; }
stale && mkdir /tmp/update/agent-1.2.3
if [ "$(ls -f /tmp/update | grep -v '^\\.\\.\\?$' | head -n 1)" != old ]; then
  rm -r /tmp/update/old && stale
fi
"""


def test_own_manifest_wins_over_a_stale_one(stage):
    bundle = make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": manifest(["a.ipk"]),
                                         "agent-1.2.3/a.ipk": "a"})
    result = run(stage, "/tmp/" + BUNDLE, setup=STALE_SETUP,
                 after="ls -f /tmp/update > order; cp /tmp/update/old/manifest.txt stale-kept")
    order = (stage / "order").read_text().split()
    assert order.index("old") < order.index("agent-1.2.3")  # the search would meet it first
    assert (result.rc, result.err) == (0, "")
    assert result.out == (listing(bundle) + f"Found manifest file at: {PKG}/manifest.txt\n" +
                          opkg_output(installs(f"{PKG}/a.ipk")) + "Update successful\n")
    assert result.calls == installs(f"{PKG}/a.ipk")
    # The extraction directory is never emptied.
    assert json.loads((stage / "stale-kept").read_text()) == {"order": ["stale.ipk"]}


def test_unreadable_manifest(stage):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/manifest.txt": ("symlink", "gone.json")})
    result = run(stage, "/tmp/" + BUNDLE)
    assert result.rc == 1
    assert result.out.endswith(f"Found manifest file at: {PKG}/manifest.txt\n")
    assert result.err == "fopen: No such file or directory\n" + FAILED
    assert result.calls == []


def test_directory_that_cannot_be_opened_holds_no_match(stage):
    make_bundle(stage, BUNDLE, {"agent-1.2.3/a.ipk": "a"})
    # Without these capabilities root is refused a mode 000 directory like anyone else.
    result = run(stage, "/tmp/" + BUNDLE, setup="mkdir -p -m 000 /tmp/update/locked",
                 wrap=["/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"])
    assert (result.rc, result.calls) == (1, [])
    assert result.err == "opendir: Permission denied\nFailed to find manifest file\n"


def test_directories_too_deep_for_a_path_are_not_searched(stage):
    # This directory's path is 510 characters long: the path of any entry in it would be cut,
    # naming the directory itself again.
    deep = "A" * 255 + "/" + "B" * 242
    assert len(f"/tmp/update/{deep}") == 510
    make_bundle(stage, "deep.tar.gz", {f"{deep}/x/y": DIR, f"{deep}/z/w": DIR,
                                       f"{deep}/manifest.txt": manifest(["a.ipk"])})
    result = run(stage, "/tmp/deep.tar.gz")
    assert (result.rc, result.calls) == (1, [])
    assert result.err == "opendir: File name too long\n" * 2 + "Failed to find manifest file\n"


@pytest.mark.parametrize("args", [[], ["a.tar.gz", "b.tar.gz"], ["--help", "x"]],
                         ids=["none", "two", "help-and-more"])
def test_wrong_argument_count(stage, args):
    result = run(stage, *args, after="test -e /tmp/update && touch created")
    assert (result.rc, result.out, result.calls) == (1, "", [])
    assert result.err == f"Usage: {UPDATER} <tar.gz file>\n"
    assert not (stage / "created").exists()


def test_help_and_version(stage):
    version = re.search(r"project\(orso VERSION ([0-9.]+)",
                        (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    result = run(stage, "--version")
    assert (result.rc, result.out, result.err) == (0, f"updater {version}\n", "")
    result = run(stage, "--help")
    assert (result.rc, result.err) == (0, "")
    assert result.out.startswith(f"Usage: {UPDATER} <tar.gz file>\n")
