
# ---- The kernel loop: one request a line on the request channel, marks back ------------------
import linecache as _linecache
import signal as _signal
import traceback as _traceback
import types as _types

_NONCE = __VEXIL_NONCE_LITERAL__
_MARK = "\x1e" + _NONCE + " "

# Requests come on a duplicate of the standard input the process started with; cells reading
# input get end of file, never the next request.
_req_fd = _os.dup(0)
_null_fd = _os.open(_os.devnull, _os.O_RDONLY)
_os.dup2(_null_fd, 0)
_os.close(_null_fd)
_requests = _os.fdopen(_req_fd, "r", encoding="utf-8", errors="replace")

# The notebook's namespace: the prelude's own names, then whatever cells define.
_NS = {k: v for k, v in list(globals().items()) if not k.startswith("_")}
_NS["__name__"] = "__main__"
_NS["__builtins__"] = __builtins__
_PRELUDE_NAMES = dict(_NS)


def _flush():
    for s in (_sys.stdout, _sys.stderr, _sys.__stdout__, _sys.__stderr__):
        try:
            s.flush()
        except Exception:
            pass


def _write_mark(fd, obj):
    """Writes a mark on the stream the process started with (1 or 2), even when a cell replaced it."""
    _flush()
    data = (_MARK + _json.dumps(obj) + "\n").encode("utf-8")
    while data:
        try:
            n = _os.write(fd, data)
        except InterruptedError:
            continue
        except OSError:
            return
        data = data[n:]


def _cells_only(tb):
    while tb is not None and not tb.tb_frame.f_code.co_filename.startswith("<cell-"):
        tb = tb.tb_next
    return tb


def _print_error(e):
    if isinstance(e, SyntaxError):
        lines = _traceback.format_exception_only(type(e), e)
    else:
        lines = _traceback.format_exception(type(e), e, _cells_only(e.__traceback__))
    _sys.stderr.write("".join(lines))


def _print_interrupt(e):
    frames = [f for f in _traceback.extract_tb(e.__traceback__) if f.filename.startswith("<cell-")]
    _sys.stderr.write("Traceback (most recent call last):\n" + "".join(_traceback.format_list(frames)) + "KeyboardInterrupt\n")


def _exit_code(e):
    c = e.code
    if c is None:
        return 0
    if isinstance(c, int) and not isinstance(c, bool):
        return c
    try:
        _sys.stderr.write(str(c) + "\n")
    except Exception:
        pass
    return 1


def _run_cell(rid, src):
    fname = "<cell-%d>" % rid
    _linecache.cache[fname] = (len(src), None, src.splitlines(True), fname)
    try:
        try:
            _signal.signal(_signal.SIGINT, _signal.default_int_handler)
            tree = _ast.parse(src, fname, "exec")
            last = None
            if tree.body and isinstance(tree.body[-1], _ast.Expr):
                last = _ast.Expression(tree.body.pop().value)
            exec(compile(tree, fname, "exec"), _NS)
            if last is not None:
                show(eval(compile(last, fname, "eval"), _NS))
            _show_open_figures()
        finally:
            _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
        return 0
    except KeyboardInterrupt as e:
        _print_interrupt(e)
        return 130
    except SystemExit as e:
        return _exit_code(e)
    except BaseException as e:
        _print_error(e)
        return 1


def _shaped(v):
    try:
        shape = getattr(v, "shape", None)
    except Exception:
        return None
    if shape is None or callable(shape):
        return None
    return shape


def _var_size(v, kind):
    if kind in ("class", "function"):
        return ""
    shape = _shaped(v)
    if shape is not None:
        try:
            dims = [d if isinstance(d, int) else int(d.__index__()) for d in shape]
        except Exception:
            return str(shape)
        return " × ".join(str(d) for d in dims) if dims else "scalar"
    if isinstance(v, str):
        return "%d chars" % len(v)
    if isinstance(v, (bytes, bytearray)):
        return "%d bytes" % len(v)
    if isinstance(v, (list, tuple, set, dict)):
        return "%d items" % len(v)
    cp = getattr(v, "count_params", None)
    if callable(cp) and getattr(v, "built", True) is not False:
        return "{:,} parameters".format(cp())
    if callable(getattr(v, "parameters", None)) and hasattr(v, "state_dict"):
        return "{:,} parameters".format(sum(p.numel() for p in v.parameters()))
    try:
        return "%d items" % len(v)
    except Exception:
        return ""


def _var_value(v):
    shape = _shaped(v)
    if shape is not None:
        dt = getattr(v, "dtype", None)
        s = "" if dt is None else str(getattr(dt, "name", None) or dt)
        dev = getattr(v, "device", None)
        if dev is not None:
            ds = str(dev)
            if "device:" in ds:
                ds = ds.rsplit("device:", 1)[1]
            if ds and not ds.lower().startswith("cpu"):
                s = (s + " on " + ds) if s else "on " + ds
        return s
    if isinstance(v, (str, bytes, bytearray)):
        r = repr(v[:60])
        return r + "…" if len(v) > 60 else r
    if v is None or isinstance(v, (bool, int, float, complex)):
        return repr(v)[:80]
    return ""


def _describe(name, v):
    try:
        t = type(v)
        if isinstance(v, type):
            kind = "class"
        elif isinstance(v, (_types.FunctionType, _types.BuiltinFunctionType, _types.MethodType)) and _shaped(v) is None:
            kind = "function"
        else:
            kind = "value"
        tname = t.__name__
        mod = getattr(t, "__module__", "") or ""
        if mod not in ("builtins", "__main__", ""):
            tname = mod.split(".")[0] + "." + tname
    except Exception:
        return None
    d = {"kind": kind, "type": tname, "size": "", "value": "", "name": name}
    try:
        d["size"] = _var_size(v, kind)
        d["value"] = _var_value(v)
    except Exception:
        pass
    return d


def _variables():
    out = []
    for name, v in list(_NS.items()):
        if name.startswith("_") or isinstance(v, _types.ModuleType):
            continue
        if name in _PRELUDE_NAMES and _PRELUDE_NAMES[name] is v:
            continue
        d = _describe(name, v)
        if d is not None:
            out.append(d)
    order = {"value": 0, "function": 1, "class": 2}
    out.sort(key=lambda d: (order.get(d["kind"], 3), d["name"].lower()))
    return out[:300]


def _kernel_loop():
    _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    _write_mark(1, {"ready": True, "pid": _os.getpid()})
    while True:
        try:
            line = _requests.readline()
        except KeyboardInterrupt:
            continue
        if not line:
            return
        try:
            req = _json.loads(line)
        except Exception:
            continue
        if not isinstance(req, dict) or req.get("op") != "run":
            continue
        rid = req.get("id", 0)
        if not isinstance(rid, int) or isinstance(rid, bool):
            rid = 0
        src = req.get("source", "")
        if not isinstance(src, str):
            src = ""
        code = _run_cell(rid, src)
        if _sys.stdin is None or _sys.stdin.closed:
            # exit() closes the standard input; the null device stays on descriptor 0.
            _sys.stdin = open(0, "r", closefd=False)
        try:
            _write_mark(2, {"id": rid})
            try:
                report = _variables()
                _json.dumps(report)
            except Exception:
                report = []
            _write_mark(1, {"id": rid, "code": code, "vars": report})
        except KeyboardInterrupt:
            _write_mark(1, {"id": rid, "code": code, "vars": []})


_kernel_loop()
