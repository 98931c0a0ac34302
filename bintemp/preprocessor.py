"""Every template runs through the system's C preprocessor first, `cpp` in
C++ mode, so that #define, #include, #if and the like work as in C.  #include
looks in the template's folder (the folder of the grammar that holds it).

The run is bounded and shares nothing it need not: an argument list and no
shell; the template on standard input from an unlinked file; a folder of its
own as the working folder when the template has none; an environment of PATH
and the C locale only (no include paths of the user's, messages in English);
a session of its own, killed as a whole when the run ends early (a canceled
mapping too); at most SECONDS of time (and a few more through `timeout`,
should this process be gone), CPU_SECONDS of processor time and MEMORY bytes
of address space (an #include of /dev/zero ends there), and at most
OUTPUT_LIMIT bytes of preprocessed text.  cpp's line markers ('# 12 "defs.h" 1') stay in the text:
the lexer follows them, so messages name the template's own lines, or a line
of an included file."""

import contextlib
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .errors import IncludedLine, TemplateError

SECONDS = 20
CPU_SECONDS = 10
MEMORY = 1 << 30
OUTPUT_LIMIT = 16 << 20
MESSAGE_LIMIT = 64 << 10
# Where cpp's markers and messages name the template itself.
TEMPLATE_FILE = "<stdin>"

_DIAGNOSTIC = re.compile(r"^(?P<file>.*?):(?P<line>\d+):(?:\d+:)? (?P<kind>fatal error|error|warning): (?P<text>.*)$")

# (template, folder) -> (text, [(included path, its stat signature)])
_cache = {}
_CACHE_SIZE = 32


def line_in(file, number):
    """The line a marker or a message names: an int in the template, an
    IncludedLine elsewhere."""
    return number if file == TEMPLATE_FILE else IncludedLine(number, file)


def preprocess(template, folder=None):
    """The template's text after cpp, with its line markers; raises
    TemplateError when cpp is missing, refuses the template or goes beyond
    its bounds.  The same template in the same folder runs cpp once while the
    files it included stay as they were."""
    if folder is not None:
        # a folder that is gone holds nothing: the template runs as one without
        folder = os.path.abspath(folder) if os.path.isdir(folder) else None
    key = (template, folder)
    known = _cache.get(key)
    if known is not None and all(_signature(path) == signature for path, signature in known[1]):
        return known[0]
    text = _run(template, folder)
    # the oldest go; engines on other threads may drop the same meanwhile
    for old in list(_cache)[:len(_cache) + 1 - _CACHE_SIZE]:
        _cache.pop(old, None)
    _cache[key] = (text, _included(text, folder))
    return text


def _signature(path):
    try:
        s = os.stat(path)
    except OSError:
        return None
    return (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns)


_MARKER = re.compile(r'^# \d+ "((?:\\.|[^"\\\n])*)"', re.MULTILINE)


def _included(text, folder):
    files = {unquote_name(name) for name in _MARKER.findall(text)}
    files = [name for name in files if name != TEMPLATE_FILE and not name.startswith("<")]
    # relative names are in the folder (cpp's working folder); a file new
    # there changes the folder
    paths = [os.path.join(folder, name) if folder is not None else name for name in files]
    if folder is not None:
        paths.append(folder)
    return [(path, _signature(path)) for path in paths]


def unquote_name(name):
    """A file name as a marker or message quotes it."""
    return re.sub(r"\\(.)", r"\1", name)


def _tool(name, package):
    path = shutil.which(name)
    if path is None:
        raise TemplateError(f"Binary templates run through the C preprocessor, and '{name}' was not found "
                            f"(Debian package {package})")
    return path


def _run(template, folder):
    cpp = _tool("cpp", "cpp")
    limit = _tool("prlimit", "util-linux")
    stop = _tool("timeout", "coreutils")
    # GNU's own macros linux and unix would turn fields of those names into 1
    # timeout ends the run even when this process could not (it ended first)
    command = [stop, "-s", "KILL", str(SECONDS + 10), limit, f"--as={MEMORY}", f"--cpu={CPU_SECONDS}", "--core=0",
               "--", cpp, "-xc++", "-Ulinux", "-Uunix"]
    if folder is not None:
        command += ["-I", folder]
    command.append("-")
    environment = {"PATH": os.environ.get("PATH", os.defpath), "LC_ALL": "C"}
    # without a folder, cpp works in an empty one of its own
    place = contextlib.nullcontext(folder) if folder is not None else tempfile.TemporaryDirectory(prefix="bintemp-")
    with tempfile.TemporaryFile() as source, place as cwd:
        source.write(template.encode("utf-8", "surrogateescape"))
        source.seek(0)
        try:
            process = subprocess.Popen(command, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       cwd=cwd, env=environment, start_new_session=True)
        except OSError as e:
            raise TemplateError(f"The C preprocessor could not start: {e.strerror or e}") from None
        out, messages = _collect_and_end(process)
    out = out.decode("utf-8", "replace")
    messages = messages.decode("utf-8", "replace")
    if folder is not None and folder != "/":
        # files of the folder named as the template names them
        prefix = folder.rstrip("/") + "/"
        messages = messages.replace(prefix, "")
        quoted = prefix.replace("\\", "\\\\").replace('"', '\\"')
        out = re.sub(r'^(# \d+ ")' + re.escape(quoted), r"\1", out, flags=re.MULTILINE)
    if process.returncode != 0:
        raise _failure(process.returncode, messages)
    for m in _diagnostics(messages):
        if m.group("kind") == "warning":
            line = line_in(m.group("file"), int(m.group("line")))
            print(f"Warning at line {line}: {m.group('text')}", file=sys.stderr)
    return out


def _collect_and_end(process):
    """cpp's output and messages; the run (its whole session) has ended when
    this returns or raises, also when the mapping was canceled meanwhile."""
    # A canceled script hears so at every event of the program's trace, and
    # this cleanup must still run: its frame gives no line events, and the
    # cleanup calls no Python function.
    sys._getframe().f_trace_lines = False
    try:
        return _collect(process)
    finally:
        if process.returncode is None:
            os.killpg(process.pid, signal.SIGKILL)
            os.waitpid(process.pid, 0)
            process.returncode = -signal.SIGKILL
        process.stdout.close()
        process.stderr.close()


def _collect(process):
    """cpp's output and messages, within the bounds; sets the process's
    returncode once it ended."""
    deadline = time.monotonic() + SECONDS
    late = f"The C preprocessor did not finish within {SECONDS} seconds"
    out, messages = bytearray(), bytearray()
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ, out)
        selector.register(process.stderr, selectors.EVENT_READ, messages)
        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TemplateError(late)
            for key, _ in selector.select(min(left, 0.05)):
                chunk = os.read(key.fd, 1 << 16)
                if not chunk:
                    selector.unregister(key.fileobj)
                elif key.data is out:
                    out += chunk
                    if len(out) > OUTPUT_LIMIT:
                        raise TemplateError(f"The preprocessed template is larger than {OUTPUT_LIMIT >> 20} MiB")
                elif len(messages) < MESSAGE_LIMIT:
                    messages += chunk
            _let_stop_be_asked()
    # its output ended: it is ending
    while True:
        pid, status = os.waitpid(process.pid, os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return bytes(out), bytes(messages)
        if time.monotonic() >= deadline:
            raise TemplateError(late)
        time.sleep(0.01)
        _let_stop_be_asked()


_STEPS = range(1000)


def _let_stop_be_asked():
    # The program's engine asks whether a script should stop every so many
    # steps of Python code, and a wait in select takes none: each pause
    # gives it some, so that a mapping canceled meanwhile stops at once.
    for _ in _STEPS:
        pass


def _diagnostics(messages):
    return [m for m in map(_DIAGNOSTIC.match, messages.splitlines()) if m]


def _failure(code, messages):
    for m in _diagnostics(messages):
        if m.group("kind") != "warning":
            return TemplateError(f"C preprocessor: {m.group('text')}", line_in(m.group("file"), int(m.group("line"))))
    said = [line for line in messages.splitlines()
            if line.strip() and not line.startswith("In file included from") and line != "compilation terminated."]
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        stopped = f"The C preprocessor was stopped by {name}"
        return TemplateError(f"{stopped}: {said[0]}" if said else stopped)
    return TemplateError(f"C preprocessor: {said[0]}" if said else f"The C preprocessor failed with exit code {code}")
