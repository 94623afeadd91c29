# The helpers every notebook cell can call: reaching the node (SQL, documents, library files,
# models) and showing tables and figures. The node puts its API base in below.
import sys as _sys
import os as _os
import json as _json
import base64 as _base64
import io as _io
import ast as _ast

_API = __VEXIL_API_LITERAL__
_RESULT_MARK = "__VEXIL_RESULT__"
_MAX_ROWS = 200
_BROWSER = _sys.platform == "emscripten"
if not _os.environ.get("MPLBACKEND"):
    _os.environ["MPLBACKEND"] = "Agg"


def _json_answer(raw):
    v = _json.loads(raw.decode("utf-8") if isinstance(raw, (bytes, bytearray)) else raw) if raw else None
    if isinstance(v, dict) and v.get("error"):
        raise RuntimeError(v["error"])
    return v


if _BROWSER:
    # Synchronous requests from the web worker to the page's own origin.
    def _xhr(method, path, data=None, ctype=None):
        import js
        from pyodide.ffi import to_js

        r = js.XMLHttpRequest.new()
        r.open(method, _API + path, False)
        r.responseType = "arraybuffer"
        if ctype:
            r.setRequestHeader("Content-Type", ctype)
        if data is None:
            r.send()
        else:
            r.send(to_js(bytes(data)))
        body = b""
        if r.response is not None:
            body = bytes(js.Uint8Array.new(r.response).to_py())
        return r.status, body, r.getResponseHeader("Content-Type") or ""

    def _post_get(path):
        status, body, _ = _xhr("GET", path)
        return _json_answer(body)

    def _post(path, body):
        status, raw, _ = _xhr("POST", path, _json.dumps(body).encode("utf-8"), "application/json")
        if status != 200:
            raise RuntimeError("%s: HTTP %s" % (path, status))
        return _json_answer(raw)

    def _post_bytes(path, body):
        status, raw, ctype = _xhr("POST", path, _json.dumps(body).encode("utf-8"), "application/json")
        if status != 200:
            raise RuntimeError("%s: HTTP %s" % (path, status))
        return raw, ctype

    def _get_bytes(path):
        status, raw, _ = _xhr("GET", path)
        if status != 200:
            raise RuntimeError("%s: HTTP %s" % (path, status))
        return raw

    def _post_raw(path, data):
        status, raw, _ = _xhr("POST", path, data, "application/octet-stream")
        if status != 200:
            try:
                _json_answer(raw)
            except RuntimeError:
                raise
            except Exception:
                pass
            raise RuntimeError("%s: HTTP %s" % (path, status))
        return _json_answer(raw)

else:
    import urllib.request as _urlreq
    import urllib.error as _urlerr

    def _request(method, path, data=None, ctype=None):
        req = _urlreq.Request(_API + path, data=data, method=method)
        if ctype:
            req.add_header("Content-Type", ctype)
        return _urlreq.urlopen(req, timeout=600)

    def _post_get(path):
        with _request("GET", path) as r:
            return _json_answer(r.read())

    def _post(path, body):
        with _request("POST", path, _json.dumps(body).encode("utf-8"), "application/json") as r:
            return _json_answer(r.read())

    def _post_bytes(path, body):
        with _request("POST", path, _json.dumps(body).encode("utf-8"), "application/json") as r:
            return r.read(), r.headers.get("Content-Type", "")

    def _get_bytes(path):
        with _request("GET", path) as r:
            return r.read()

    def _post_raw(path, data):
        try:
            with _request("POST", path, bytes(data), "application/octet-stream") as r:
                return _json_answer(r.read())
        except _urlerr.HTTPError as e:
            try:
                v = _json.loads(e.read().decode("utf-8"))
            except Exception:
                v = None
            if isinstance(v, dict) and v.get("error"):
                raise RuntimeError(v["error"]) from None
            raise RuntimeError("%s: HTTP %s" % (path, e.code)) from None

    # The interpreter runs isolated: the user's own packages are still reachable.
    try:
        import site as _site

        _user_site = _site.getusersitepackages()
        if isinstance(_user_site, str) and _os.path.isdir(_user_site) and _user_site not in _sys.path:
            _sys.path.append(_user_site)
    except Exception:
        pass

try:
    import warnings as _warnings

    _saved_stderr = _sys.stderr
    _sys.stderr = _io.StringIO()
    try:
        with _warnings.catch_warnings():
            _warnings.simplefilter("ignore")
            import pandas as _pd
    finally:
        _sys.stderr = _saved_stderr
except Exception:
    _pd = None


def _frame(rows, columns=None):
    """A frame of rows (dicts), or the rows themselves without pandas."""
    rows = list(rows)
    if _pd is None:
        return rows
    if columns:
        return _pd.DataFrame(rows, columns=list(columns))
    return _pd.DataFrame(rows)


def _flatten(doc):
    if not isinstance(doc, dict):
        return {"doc": doc}
    out = {}
    for k, v in doc.items():
        if isinstance(v, dict):
            for k2, v2 in v.items():
                out["%s.%s" % (k, k2)] = v2
        else:
            out[k] = v
    return out


# ---- SQL -------------------------------------------------------------------------------------

_transport = ""
_direct_con = None


def transport():
    """How the last sql() result crossed: "parquet", "json" or "direct"."""
    return _transport


def sql(query, direct=False):
    """Runs one SQL statement on the node; a frame (or a list of dicts without pandas)."""
    global _transport, _direct_con
    if direct:
        if _BROWSER:
            raise RuntimeError("direct=True reads the node's files; run this cell on the host runtime")
        try:
            import duckdb
        except ImportError:
            raise RuntimeError(
                "direct=True needs the duckdb package in the host runtime: install pandas and duckdb into the Python the node runs"
            ) from None
        if _direct_con is None:
            con = duckdb.connect()
            for st in (_post_get("/api/python/views") or {}).get("statements") or []:
                con.execute(st)
            _direct_con = con
        cur = _direct_con.execute(query)
        _transport = "direct"
        if _pd is not None:
            return cur.df()
        cols = [d[0] for d in cur.description or []]
        return [dict(zip(cols, row)) for row in cur.fetchall()]
    if _pd is not None:
        try:
            import pyarrow.parquet  # noqa: F401

            have_parquet = True
        except Exception:
            have_parquet = False
        if have_parquet:
            raw, ctype = _post_bytes("/api/sql", {"query": query, "format": "parquet"})
            if "parquet" in (ctype or "") or raw[:4] == b"PAR1":
                _transport = "parquet"
                return _pd.read_parquet(_io.BytesIO(raw))
            _json_answer(raw)
    ans = _post("/api/sql", {"query": query}) or {}
    _transport = "json"
    return _frame(ans.get("rows") or [], ans.get("columns") or None)


# ---- Documents -------------------------------------------------------------------------------


def find(collection, filter=None, limit=None):
    ans = _post("/api/doc/find", {"collection": collection, "filter": filter or {}, "limit": limit or 0}) or {}
    return _frame([_flatten(d) for d in ans.get("documents") or []])


def aggregate(collection, pipeline):
    ans = _post("/api/doc/aggregate", {"collection": collection, "pipeline": pipeline}) or {}
    return _frame([_flatten(d) for d in ans.get("documents") or []])


def put(collection, docs):
    """Stores documents: a frame's rows, one dict or a list of dicts."""
    if _pd is not None and isinstance(docs, _pd.DataFrame):
        docs = _json.loads(docs.to_json(orient="records", date_format="iso"))
    elif isinstance(docs, dict):
        docs = [docs]
    else:
        docs = list(docs)
    return _post("/api/doc/put", {"collection": collection, "documents": docs})


# ---- Library files ---------------------------------------------------------------------------


def _file_head(name, version=None):
    if version:
        for e in _post_get("/api/files?all=1") or []:
            if e.get("name") == name and str(e.get("hash", "")).startswith(version):
                return e
        return None
    best = None
    for e in _post_get("/api/files") or []:
        if e.get("name") == name and e.get("head") and (best is None or e.get("ts", 0) > best.get("ts", 0)):
            best = e
    return best


def save_file(name, source):
    """Saves bytes, or the file at a path, as the library file called name (a new version of it)."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        with open(source, "rb") as f:
            data = f.read()
    if not data:
        raise ValueError("save_file: nothing to save for %r" % (name,))
    import urllib.parse as _parse

    path = "/api/add?name=" + _parse.quote(name, safe="")
    head = _file_head(name)
    if head:
        path += "&update=" + head["hash"]
    return _post_raw(path, data)


def file_path(name, version=None):
    """A local path holding the library file called name, fetched from a peer when needed."""
    import tempfile
    import time

    e = _file_head(name, version)
    if e is None:
        raise FileNotFoundError(
            "no file named %r%s in this library" % (name, (" at version " + version) if version else "")
        )
    h = e["hash"]
    d = _os.path.join(tempfile.gettempdir(), "brelmont-files", h[:16])
    p = _os.path.join(d, _os.path.basename(name.rstrip("/")) or h)
    if _os.path.isfile(p) and _os.path.getsize(p) == e.get("length"):
        return p
    if not e.get("local"):
        start = time.time()
        while True:
            try:
                st = _post("/api/fetch", {"hash": h}) or {}
            except RuntimeError as err:  # an answer carrying "error" is a failed fetch
                st = {"status": "error", "error": str(err)}
            status = st.get("status")
            if status == "done":
                break
            if status != "running":
                raise RuntimeError("fetching %r from a peer: %s" % (name, st.get("error") or status))
            if time.time() - start > 600:
                raise RuntimeError("fetching %r from a peer: %s" % (name, "timed out"))
            time.sleep(0.5)
    data = _get_bytes("/api/blob/" + h)
    _os.makedirs(d, exist_ok=True)
    part = "%s.part%d" % (p, _os.getpid())
    with open(part, "wb") as f:
        f.write(data)
    _os.replace(part, p)
    return p


def open_file(name, mode="rb"):
    if mode == "rb":
        return open(file_path(name), "rb")
    if mode == "r":
        return open(file_path(name), "r", encoding="utf-8")
    raise ValueError("open_file reads; use save_file(name, source) to write")


# ---- Models ----------------------------------------------------------------------------------

__VEXIL_BUNDLE_LIB__


def _output_type(col):
    kind = getattr(col.dtype, "kind", "O")
    if kind == "b":
        return "boolean"
    if kind in "iu":
        return "integer"
    if kind == "f":
        return "number"
    if kind == "M":
        return "timestamp"
    for v in col:
        if v is None:
            continue
        try:
            if v != v:
                continue
        except Exception:
            pass
        if isinstance(v, str):
            return "string"
        if isinstance(v, dict):
            return "struct"
        if hasattr(v, "__len__"):
            return "list"
        return type(v).__name__
    return "string"


def _same_answers(a, b):
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    for c in a.columns:
        x, y = a[c], b[c]
        if getattr(x.dtype, "kind", "O") in "iuf" and getattr(y.dtype, "kind", "O") in "iuf":
            for p, q in zip(x, y):
                if _pd.isna(p) and _pd.isna(q):
                    continue
                if _pd.isna(p) or _pd.isna(q) or abs(float(p) - float(q)) > 0.001:
                    return False
        elif [repr(v) for v in x] != [repr(v) for v in y]:
            return False
    return True


def _requirements(src):
    names = set()
    for node in _ast.walk(_ast.parse(src)):
        if isinstance(node, _ast.Import):
            names.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, _ast.ImportFrom) and not node.level and node.module:
            names.add(node.module.split(".")[0])
    std = getattr(_sys, "stdlib_module_names", frozenset())
    return sorted(n for n in names if n not in std and n not in _sys.builtin_module_names)


def _versions(mods):
    out = {}
    try:
        import importlib.metadata as _md

        dists = _md.packages_distributions()
    except Exception:
        return out
    for m in mods:
        try:
            ds = dists.get(m) or []
            if ds:
                out[m] = _md.version(ds[0])
        except Exception:
            pass
    return out


def save_model(name, load, files=None, sample=None, inputs=None, outputs=None, requires=None, gpu="used"):
    """Saves a model as the library file name + ".model": load(dir) returns predict(frame) -> frame."""
    import inspect
    import shutil
    import tempfile
    import textwrap
    import time
    import zipfile

    if gpu not in ("needed", "used", "none"):
        raise ValueError('gpu is "needed", "used" or "none"')
    if isinstance(load, str):
        src = textwrap.dedent(load)
    else:
        try:
            src = textwrap.dedent(inspect.getsource(load))
        except (OSError, TypeError):
            raise ValueError(
                "cannot read the source of load; define it in a cell with def, or pass its source as a string"
            ) from None
        if getattr(load, "__name__", "load") != "load":
            src += "\nload = %s\n" % load.__name__
    work = tempfile.mkdtemp(prefix="brelmont-bundle-")
    try:
        fdir = _os.path.join(work, "files")
        _os.makedirs(fdir)
        entries = files.items() if isinstance(files, dict) else [(_os.path.basename(str(f)), f) for f in files or []]
        for fname, val in entries:
            if not fname or fname in (".", "..") or "/" in fname or "\\" in fname:
                raise ValueError("file name %r: a plain name, no directories" % (fname,))
            target = _os.path.join(fdir, fname)
            if isinstance(val, (bytes, bytearray, memoryview)):
                with open(target, "wb") as f:
                    f.write(bytes(val))
            elif _os.path.isdir(val):
                shutil.copytree(val, target)
            else:
                shutil.copyfile(val, target)
        # The model must stand alone: its source runs in a clean namespace.
        ns = {"__name__": "model_bundle"}
        exec(compile(src, "<predict.py>", "exec"), ns)
        if not callable(ns.get("load")):
            raise ValueError("the bundle's predict.py does not define load(dir)")
        predict = ns["load"](fdir)
        if not callable(predict):
            raise ValueError("load(dir) did not return a predict function")
        meta = {"format": 1, "name": name}
        if sample is not None:
            if _pd is None:
                raise RuntimeError("save_model(sample=...) needs pandas")
            if not isinstance(sample, _pd.DataFrame):
                sample = _pd.DataFrame(sample)
            if inputs is None:
                inputs = [str(c) for c in sample.columns]
            checked = _bundle_checked({"name": name, "inputs": list(inputs), "outputs": []}, predict)
            rows = sample[list(inputs)].reset_index(drop=True)
            ans = checked(rows)
            if len(rows) > 1:
                back = checked(rows.iloc[::-1].reset_index(drop=True))
                back = back.iloc[::-1].reset_index(drop=True)
                if not _same_answers(ans.reset_index(drop=True), back):
                    raise ValueError(
                        "predict gives different answers for the same rows in another order: rows out must follow rows in, "
                        "and a row's answer must not depend on its neighbours"
                    )
            if outputs is None:
                outputs = [{"name": str(c), "type": _output_type(ans[c])} for c in ans.columns if c != "_model_error"]
        if not inputs:
            raise ValueError("pass sample= (a few rows of input) or inputs= (the column names predict reads)")
        outs = []
        for o in outputs or []:
            outs.append(dict(o) if isinstance(o, dict) else {"name": str(o), "type": ""})
        clash = [o["name"] for o in outs if o.get("name") in list(inputs) + ["_id"]]
        if clash:
            raise ValueError("output column(s) %s would overwrite an input or _id" % ", ".join(clash))
        reqs = sorted(set(requires)) if requires is not None else _requirements(src)
        meta.update(
            {
                "inputs": list(inputs),
                "outputs": outs,
                "requires": reqs,
                "versions": _versions(reqs),
                "gpu": gpu,
                "python": "%d.%d" % _sys.version_info[:2],
                "checked": sample is not None,
                "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            }
        )
        with open(_os.path.join(work, "bundle.json"), "w", encoding="utf-8") as f:
            _json.dump(meta, f, indent=2)
        with open(_os.path.join(work, "predict.py"), "w", encoding="utf-8") as f:
            f.write(src)
        out_dir = tempfile.mkdtemp(prefix="brelmont-bundle-")
        zpath = _os.path.join(out_dir, name + ".model")
        try:
            with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as z:
                for root, dirs, fnames in _os.walk(work):
                    dirs.sort()
                    for fn in sorted(fnames):
                        full = _os.path.join(root, fn)
                        z.write(full, _os.path.relpath(full, work))
            ans = save_file(name + ".model", zpath) or {}
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
        meta["hash"] = ans.get("hash")
        meta["length"] = ans.get("length")
        return meta
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load_model(name, version=None):
    """The checked predict function of the model saved as name (its meta is the description)."""
    meta, fn = _bundle_open(file_path(name + ".model", version))
    return fn


# ---- Output ----------------------------------------------------------------------------------


def _jsonable(v):
    if hasattr(v, "item") and callable(v.item) and type(v).__module__ == "numpy":
        try:
            v = v.item()
        except Exception:
            pass
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return None
    if _pd is not None:
        try:
            if v is _pd.NaT or (not isinstance(v, (list, dict, str)) and _pd.isna(v) is True):
                return None
        except Exception:
            pass
    return v


def _emit_result(columns, rows, count):
    rows = [{c: _jsonable(r.get(c)) for c in columns} for r in rows[:_MAX_ROWS]]
    print(_RESULT_MARK + _json.dumps({"columns": list(columns), "rows": rows, "count": count}, default=str))


def _esc(v):
    return str(v).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _print_html(html):
    print("data:text/html;base64," + _base64.b64encode(html.encode("utf-8")).decode("ascii"))


def show(obj):
    """Shows a frame or a list of dicts as a table, a figure as an image, anything else as text."""
    if obj is None:
        return
    if _pd is not None and isinstance(obj, _pd.Series):
        obj = obj.to_frame()
    if _pd is not None and isinstance(obj, _pd.DataFrame):
        head = obj.head(_MAX_ROWS)
        plain = isinstance(obj.index, _pd.RangeIndex) and obj.index.start == 0 and obj.index.step == 1
        html = head.to_html(classes="nbframe", index=not plain)
        if len(obj) > _MAX_ROWS:
            html += '<div class="nbmore">%d rows x %d columns, first %d shown</div>' % (
                len(obj),
                len(obj.columns),
                _MAX_ROWS,
            )
        _print_html(html)
        cols = [str(c) for c in head.columns]
        recs = [dict(zip(cols, r)) for r in head.itertuples(index=False, name=None)]
        _emit_result(cols, recs, len(obj))
        return
    if isinstance(obj, list) and obj and all(isinstance(r, dict) for r in obj):
        cols = []
        for r in obj:
            for k in r:
                if k not in cols:
                    cols.append(k)
        parts = ['<table class="nbframe"><thead><tr>']
        parts += ["<th>%s</th>" % _esc(c) for c in cols]
        parts.append("</tr></thead><tbody>")
        for r in obj[:_MAX_ROWS]:
            parts.append("<tr>" + "".join("<td>%s</td>" % (_esc(r[c]) if c in r else "") for c in cols) + "</tr>")
        parts.append("</tbody></table>")
        if len(obj) > _MAX_ROWS:
            parts.append('<div class="nbmore">%d rows, first %d shown</div>' % (len(obj), _MAX_ROWS))
        _print_html("".join(parts))
        _emit_result([str(c) for c in cols], [{str(k): v for k, v in r.items()} for r in obj], len(obj))
        return
    if callable(getattr(obj, "savefig", None)):
        buf = _io.BytesIO()
        obj.savefig(buf, format="png", dpi=110, bbox_inches="tight")
        print("data:image/png;base64," + _base64.b64encode(buf.getvalue()).decode("ascii"))
        # A pyplot figure shown here is closed: the end of the cell shows only figures not shown yet.
        plt = _sys.modules.get("matplotlib.pyplot")
        if plt is not None:
            try:
                if getattr(obj, "number", None) in plt.get_fignums():
                    plt.close(obj)
            except Exception:
                pass
        return
    print(repr(obj))


def _show_open_figures():
    plt = _sys.modules.get("matplotlib.pyplot")
    if plt is None:
        return
    for num in sorted(plt.get_fignums()):
        show(plt.figure(num))
    plt.close("all")
