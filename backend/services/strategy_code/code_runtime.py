# The code-mode runtime inside a pool worker: the reduced namespace (safe
# built-ins, a capturing print, np, pd, math and the formula helpers bound to
# the C++ primitives and indicator library through _qx), loading a strategy
# and calling it on one frame under the per-call timer, with the result
# checks. Failures come back as ("err", code, status, message, detail) so
# that the C++ side raises them whole.
import errno
import json
import math
import signal
import sys

import numpy as np
import pandas as pd

import _qx

FILENAME = "<strategy>"
PRINT_LINES = 200
SAFE_BUILTINS = ("abs", "all", "any", "bool", "dict", "enumerate", "float", "int", "len", "list", "max", "min",
                 "range", "round", "set", "sorted", "str", "sum", "tuple", "zip", "isinstance")
ENTRY_REASON = "代码策略入场信号"
EXIT_REASON = "代码策略离场信号"


class Timeout(BaseException):
    pass


class Failure(Exception):
    def __init__(self, code, message, detail=None):
        super().__init__(message)
        self.code, self.message, self.detail = code, message, detail


# ---- the current evaluation context ----------------------------------------

_current = [None, None]  # (the call's frame, its C++ context)


def _ctx(df):
    if df is _current[0]:
        return _current[1]
    cols = []
    for name in ("open", "high", "low", "close", "volume", "amount", "turnover_pct"):
        cols.append(df[name].to_numpy(dtype=np.float64, na_value=np.nan) if name in df.columns
                    else np.empty(0))
    return _qx.Context(*cols)


def _n_of(*xs):
    for x in xs:
        if isinstance(x, (pd.Series, np.ndarray, list, tuple)):
            return len(x)
    return 1


def _arr(x, n=None):
    if isinstance(x, pd.Series):
        return x.to_numpy(dtype=np.float64, na_value=np.nan)
    if isinstance(x, (bool, int, float, np.number)):
        return np.full(1 if n is None else n, float(x))
    a = np.asarray(x, dtype=np.float64)
    return a.reshape(-1)


def _s(values):
    return pd.Series(values, copy=False)


def _win(name):
    def f(x, n):
        return _s(_qx.window(name, _arr(x), int(n)))
    f.__name__ = name
    return f


def SMA(x, n, m):
    return _s(_qx.sma(_arr(x), int(n), float(m)))


def BARSLAST(cond):
    return _s(_qx.barslast(_arr(cond)))


def IF(cond, a, b):
    n = _n_of(cond, a, b)
    return _s(_qx.if_(_arr(cond, n), _arr(a, n), _arr(b, n)))


def MAX(a, b):
    n = _n_of(a, b)
    return _s(_qx.max(_arr(a, n), _arr(b, n)))


def MIN(a, b):
    n = _n_of(a, b)
    return _s(_qx.min(_arr(a, n), _arr(b, n)))


def ABS(x):
    return _s(_qx.abs(_arr(x)))


def CROSS(a, b):
    n = _n_of(a, b)
    return _s(_qx.cross(_arr(a, n), _arr(b, n)) != 0)


def DIV(a, b):
    n = _n_of(a, b)
    return _s(_qx.div(_arr(a, n), _arr(b, n)))


def ROC(x, n):
    a = _arr(x)
    return _s(_qx.roc(a, int(n)))


_OPS = {">": np.greater, ">=": np.greater_equal, "<": np.less, "<=": np.less_equal, "==": np.equal}


def CMP(a, op, b):
    f = _OPS.get(op) if isinstance(op, str) else None
    if f is None:
        raise ValueError("CMP 不支持比较符 " + repr(op) + "（不等请用 NE）")
    n = _n_of(a, b)
    x, y = _arr(a, n), _arr(b, n)
    with np.errstate(invalid="ignore"):
        return _s(f(x, y))


def NE(a, b):
    n = _n_of(a, b)
    x, y = _arr(a, n), _arr(b, n)
    return _s((x != y) & ~np.isnan(x) & ~np.isnan(y))


def COL(df, name):
    if isinstance(name, str) and name in df.columns:
        return _s(df[name].to_numpy(dtype=np.float64, na_value=np.nan))
    return _s(_ctx(df).field(str(name)))


def IND(df, iid, *params, out=None):
    return _s(_ctx(df).ind(str(iid), [float(v) for v in params], None if out is None else str(out)))


def PATTERN(df, key):
    return _s(_ctx(df).pattern(str(key)))


def DIVERGENCE(df, kind):
    return _s(_ctx(df).divergence(str(kind)))


def _frame(df, iid, params, keys):
    outs = _ctx(df).outputs(iid, [float(v) for v in params])
    return pd.DataFrame({k: outs[k] for k in keys}, copy=False)


def MACD(df, a=12, b=26, c=9):
    return _frame(df, "MACD", (a, b, c), ("DIF", "DEA", "MACD"))


def KDJ(df, a=9, b=3, c=3):
    return _frame(df, "KDJ", (a, b, c), ("K", "D", "J"))


def RSI(df, n=14):
    return IND(df, "RSI", n)


def BOLL(df, n=20, k=2):
    return _frame(df, "BOLL", (n, k), ("MID", "UPPER", "LOWER"))


def ATR(df, n=14):
    return _frame(df, "ATR", (n,), ("TR", "ATR"))


def DMI(df, n=14, m=6):
    return _frame(df, "DMI", (n, m), ("PDI", "MDI", "ADX", "ADXR"))


HELPERS = {name: _win(name) for name in ("REF", "MA", "EMA", "WMA", "HHV", "LLV", "SUM", "STD", "AVEDEV", "COUNT",
                                          "SLOPE")}
HELPERS.update({f.__name__: f for f in (SMA, BARSLAST, IF, MAX, MIN, ABS, CROSS, ROC, DIV, CMP, NE, COL, IND,
                                        PATTERN, DIVERGENCE, MACD, KDJ, RSI, BOLL, ATR, DMI)})

# ---- errors and the timer ---------------------------------------------------


def _strategy_frames(e):
    """The lines of the exception's trace that lie in the strategy, outermost first."""
    lines = []
    tb = e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILENAME:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines


def _raised_in_strategy(e):
    tb = e.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb is not None and tb.tb_frame.f_code.co_filename == FILENAME


# A worker starts no thread and no process and reaches no network
# (sandbox.h): the interpreter's words for the refusal, whichever module the
# strategy reached threading through, and the user's words for each.
NO_THREAD = "can't start new thread"
REFUSED_WORDS = {"thread": "策略代码不能启动线程", "process": "策略代码不能启动子进程",
                 "network": "策略代码不能访问网络"}
# The interpreter's audit events for starting a program or a process, and
# for a socket or a name lookup: the kernel would refuse each (a new process
# answers EAGAIN, which reads as a refusal worth retrying; a lookup fails in
# the resolver's words, a socket in urllib's), so the worker refuses it
# first, in the user's words. os.system is not among them: the C library answers its
# refusal with the shell's exit status 127, as for a command not found. A
# socket that wraps one end of a pair the kernel has made (socketpair's
# own, as an event loop's way to wake itself) is no new socket and passes.
REFUSED_EVENTS = dict.fromkeys(("os.fork", "os.forkpty", "os.posix_spawn", "os.exec", "subprocess.Popen"),
                               "process")
REFUSED_EVENTS.update(dict.fromkeys(("socket.__new__", "socket.getaddrinfo", "socket.gethostbyname",
                                     "socket.gethostbyaddr", "socket.getnameinfo", "socket.connect",
                                     "socket.bind", "socket.sendto", "socket.sendmsg"), "network"))


class Refused(PermissionError):
    """A start or a connection refused before the kernel saw it; an OSError
    still, so that a library's fallback for a refused one (except OSError)
    holds."""

    def __init__(self, kind):
        super().__init__(errno.EPERM, REFUSED_WORDS[kind])
        self.kind = kind


def _refuse(event, args):
    kind = REFUSED_EVENTS.get(event)
    if kind is not None and not (event == "socket.__new__" and _wraps_a_pair()):
        raise Refused(kind)


def _wraps_a_pair():
    """Whether the socket being made is socketpair's wrapping of an end it
    was given by the kernel: the hook's caller is socket.__init__, called
    by socketpair itself."""
    maker = sys._getframe(2)
    return (maker.f_code is _code_of("socket", "socket", "__init__") and maker.f_back is not None
            and maker.f_back.f_code is _code_of("socket", "socketpair"))


sys.addaudithook(_refuse)


def _code_of(module, *path):
    """The code of a function of a module the strategy has imported, else None."""
    obj = sys.modules.get(module)
    for name in path:
        obj = getattr(obj, name, None)
    return getattr(obj, "__code__", None)


def _codes(table):
    """{code: value} for the functions named in table ((module, name...): value)
    whose modules are imported."""
    codes = {_code_of(*where): value for where, value in table.items()}
    codes.pop(None, None)
    return codes


def _trace(e):
    tb = e.__traceback__
    while tb is not None:
        yield tb.tb_frame
        tb = tb.tb_next


def _pool_refused(e, frames):
    """What a pool of multiprocessing or concurrent.futures would have
    started when e is the refusal of the semaphore it makes before its first
    thread or process, else None: the worker makes no semaphore either. Only
    that one: EPERM raised where multiprocessing makes a semaphore, while
    such a pool is being set up. A semaphore made alone keeps its own words."""
    sem = _code_of("multiprocessing.synchronize", "SemLock", "__init__")
    if type(e) is not PermissionError or e.errno != errno.EPERM or frames[-1].f_code is not sem:
        return None
    pools = sys.modules.get("multiprocessing.pool")
    executor = _code_of("concurrent.futures.process", "ProcessPoolExecutor", "__init__")
    for frame in frames:
        if pools is not None and frame.f_code is pools.Pool.__init__.__code__:
            return "thread" if isinstance(frame.f_locals.get("self"), pools.ThreadPool) else "process"
        if frame.f_code is executor:
            return "process"
    return None


def _loop_thread(e):
    """What an event loop started a thread for when e is the refusal of that
    thread: "network" for a name lookup, "closing" for shutting its executor
    down as the loop closes after its run failed (the run's own failure, e's
    context, is then the one that counts), else None."""
    codes = _codes({("asyncio.base_events", "BaseEventLoop", "getaddrinfo"): "network",
                    ("asyncio.base_events", "BaseEventLoop", "getnameinfo"): "network",
                    ("asyncio.base_events", "BaseEventLoop", "shutdown_default_executor"): "closing"})
    for frame in _trace(e):
        if frame.f_code in codes:
            return codes[frame.f_code]
    return None


def _refused_by_kernel(e):
    """What a library was starting when the kernel refused e, else None: a
    door with no audit event of its own, found on e's trace. Every start
    of a process by multiprocessing's spawn and forkserver methods (their
    resource tracker first) goes through spawnv_passfds; pty.fork falls back
    on opening a terminal when its process start is refused, and fails
    there. The system-call filter answers EPERM to a socket pair other than
    a local stream pair (datagram, seqpacket, AF_INET) and to listening or
    accepting on a socket, as an event loop's server does on the socket it
    is given."""
    frames = list(_trace(e))
    if not frames:
        return None
    starts = _codes({("multiprocessing.util", "spawnv_passfds"): "process", ("pty", "fork"): "process"})
    if e.errno == errno.EPERM:
        starts.update(_codes({("socket", "socketpair"): "network", ("socket", "socket", "accept"): "network",
                              ("asyncio.base_events", "Server", "_start_serving"): "network"}))
    for frame in frames:
        if frame.f_code in starts:
            return starts[frame.f_code]
    return _pool_refused(e, frames)


def _refused_kind(e):
    """"thread", "process" or "network" when e is the worker's refusal of
    one, or a library's error that carries it among its arguments (urllib's
    URLError holds the refused connection as its reason), else None."""
    todo, seen = [e], set()
    while todo:
        e = todo.pop()
        if id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, Refused):
            return e.kind
        if type(e) is RuntimeError and str(e) == NO_THREAD:
            meant = _loop_thread(e)
            if meant == "closing" and e.__context__ is not None:
                todo.append(e.__context__)
                continue
            return "network" if meant == "network" else "thread"
        kind = _refused_by_kernel(e) if isinstance(e, OSError) else None
        if kind is not None:
            return kind
        todo.extend(arg for arg in e.args if isinstance(arg, BaseException))
    return None


def _user_error(e):
    lines = _strategy_frames(e)
    line = lines[-1] if lines else None
    kind = _refused_kind(e)
    if kind is not None:
        what = REFUSED_WORDS[kind]
    else:
        said = e.args[2] if isinstance(e, _qx.QxErr) and len(e.args) == 4 else e
        what = type(e).__name__ + ": " + str(said)
    text = "策略代码出错（" + ("第 %d 行：" % line if line is not None else "") + what + "）"
    return ("err", "CODE_RUNTIME", 400, text, json.dumps({"line": line}, ensure_ascii=False))


def _on_alarm(signum, frame):
    raise Timeout()


def _guarded(fn, limit):
    """fn() under the interval timer; failures as ("err", ...)."""
    old = signal.signal(signal.SIGALRM, _on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, limit)
        try:
            return ("ok", fn())
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except Timeout:
        return ("err", "CODE_TIMEOUT", 400, "策略代码运行超时", None)
    except (Failure, _qx.QxErr) as e:
        # Both types are within the strategy's reach: raised by its own code
        # they are its failures. A helper's failure keeps its code and
        # detail, and says at which of the strategy's lines it came.
        lines = _strategy_frames(e)
        if lines and _raised_in_strategy(e):
            return _user_error(e)
        if isinstance(e, Failure):
            got = ("err", e.code, 400, e.message, e.detail)
        else:
            got = ("err",) + tuple(e.args)
        if lines:
            got = got[:3] + ("策略代码出错（第 %d 行：%s）" % (lines[-1], got[3]),) + got[4:]
        return got
    except BaseException as e:  # noqa: B902 - user code may raise anything
        return _user_error(e)
    finally:
        signal.signal(signal.SIGALRM, old)


# ---- loading ----------------------------------------------------------------

def _is_number(v):
    return isinstance(v, (bool, int, float, np.integer, np.floating, np.bool_))


class Loaded:
    def __init__(self, src, params, signals_fn, rank_fn, log, per_call_sec):
        self.src, self.params, self.signals_fn, self.rank_fn = src, params, signals_fn, rank_fn
        self.log, self.per_call_sec = log, per_call_sec


def load(src, override, per_call_sec):
    """("ok", Loaded) or ("err", ...); the source passed the check."""
    log = []

    def capture(*args, **kwargs):
        if len(log) < PRINT_LINES:
            log.append(" ".join(str(a) for a in args))

    import builtins
    safe = {name: getattr(builtins, name) for name in SAFE_BUILTINS}
    safe["print"] = capture
    ns = {"__builtins__": safe, "__name__": "strategy", "np": np, "pd": pd, "math": math}
    ns.update(HELPERS)

    def run():
        import __future__
        code = compile(src, FILENAME, "exec", flags=__future__.annotations.compiler_flag, dont_inherit=True)
        exec(code, ns)

    got = _guarded(run, per_call_sec)
    if got[0] != "ok":
        return got
    raw = ns.get("PARAMS")
    params = {}
    if raw is not None and not (isinstance(raw, dict) and not raw):
        try:
            if not isinstance(raw, dict) or not all(_is_number(v) for v in raw.values()):
                raise TypeError()
            params = {str(k): float(v) for k, v in raw.items()}
        except Exception:  # also a number no double holds, or a key that cannot be written
            return ("err", "CODE_INVALID", 400, "PARAMS 应为 {名称: 数字}", json.dumps({"errors": []}))
    for k, v in override:
        params[k] = float(v)
    rank = ns.get("rank")
    return ("ok", Loaded(src, params, ns.get("signals"), rank if callable(rank) else None, log, per_call_sec))


# ---- calling ----------------------------------------------------------------

def _as_array(v):
    if isinstance(v, (pd.Series, pd.Index)):
        return v.to_numpy()
    if isinstance(v, np.ndarray):
        return v
    try:
        a = np.asarray(v)
    except Exception:
        a = None
    if a is None or (a.dtype.kind not in "biuf" and a.ndim == 1):
        # Mixed items (numbers among texts) keep their own types.
        return np.fromiter(v, dtype=object, count=len(v))
    return a


def _item_true(x):
    return _is_number(x) and x == x and x != 0


def _flags(v, what, n):
    a = _as_array(v)
    if a.ndim != 1 or len(a) != n:
        got = 0 if a.ndim == 0 else len(a)
        raise Failure("CODE_RUNTIME", "%s 的长度应与 df 相同（%d），实际是 %d" % (what, n, got))
    if a.dtype == np.bool_:
        return a
    if a.dtype.kind in "iuf":
        with np.errstate(invalid="ignore"):
            return (a != 0) & ~np.isnan(a.astype(np.float64))
    return np.fromiter((_item_true(x) for x in a), dtype=np.bool_, count=n)


def _ranks(v, n):
    a = _as_array(v).reshape(-1)
    if a.dtype.kind in "biuf":
        r = a.astype(np.float64)
    else:
        r = np.fromiter((float(x) if _is_number(x) else np.nan for x in a), dtype=np.float64, count=len(a))
    if len(r) != n:
        raise Failure("CODE_RUNTIME", "rank 的长度应与 df 相同（%d）" % n)
    return r


def call(loaded, df, ctx, extra):
    """("ok", (entry, exit, rank or None)) or ("err", ...)."""
    n = len(df)
    params = dict(loaded.params)
    for k, v in extra:
        params[k] = float(v)
    _current[0], _current[1] = df, ctx

    def run():
        res = loaded.signals_fn(df, dict(params))
        rank = loaded.rank_fn(df, dict(params)) if loaded.rank_fn is not None else None
        return res, rank

    try:
        got = _guarded(run, loaded.per_call_sec)
    finally:
        _current[0] = _current[1] = None
    if got[0] != "ok":
        return got
    res, rank = got[1]

    def shape():
        if not isinstance(res, (tuple, list)) or len(res) != 2:
            raise Failure("CODE_RUNTIME", "signals 应返回 (entry, exit) 两个序列")
        r = _ranks(rank, n) if loaded.rank_fn is not None else None
        return (np.ascontiguousarray(_flags(res[0], "entry", n), dtype=np.bool_),
                np.ascontiguousarray(_flags(res[1], "exit", n), dtype=np.bool_), r)

    return _guarded(shape, loaded.per_call_sec)


_COLUMNS = pd.Index(["date", "open", "high", "low", "close", "volume", "amount", "turnover_pct"])


def make_frame(block, stamps):
    """The call's frame: `block` holds open..turnover_pct as rows, `stamps`
    the dates in nanoseconds since 1970. Built straight from its two blocks:
    the general constructor costs ten times as much per symbol."""
    from pandas.core.internals import BlockManager
    from pandas.core.internals.api import make_block
    dates = stamps.view("M8[ns]").reshape(1, -1)
    blocks = [make_block(dates, placement=slice(0, 1)), make_block(block, placement=slice(1, 8))]
    return pd.DataFrame(BlockManager(blocks, [_COLUMNS, pd.RangeIndex(block.shape[1])]), copy=False)
