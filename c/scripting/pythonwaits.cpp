// The waits Python scripts make most, in slices: time.sleep and the waits
// of threading's conditions (Event.wait, Queue.get, a Timer, a Semaphore, a
// Barrier: each waits on a lock that threading makes for the one wait).  One
// wait of the C library hears no asynchronous exception (Stop, the bound of
// a run's clean-up, the end of the engine a thread belongs to): it is raised
// when the wait is over, seconds or hours later.  In slices, the wait looks
// after each whether an asynchronous exception waits for the thread, and
// returns at once if one does; the evaluation raises it before the script's
// next step.  Waits of other calls (select, a socket, a pipe) are not
// sliced: the program does not wait for a script stuck in one of those.
#include "pythonwaits.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::milliseconds(50);
// time.sleep's own limit (its clock counts nanoseconds in 64 bits): longer
// sleeps, and what is no plain number, are the original's to refuse.
constexpr double kLongestSleepSeconds = 9e9;

PyObject *OriginalSleep = nullptr;

bool InterruptWaits() { return PyThreadState_Get()->async_exc != nullptr; }

PyObject *Sleep(PyObject *, PyObject *duration)
{
    double seconds = -1;
    if (PyFloat_Check(duration)) {
        seconds = PyFloat_AS_DOUBLE(duration);
    } else if (PyLong_Check(duration)) {
        seconds = PyLong_AsDouble(duration);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            seconds = -1;
        }
    }
    const double slice = std::chrono::duration<double>(kSlice).count();
    if (!(seconds > slice) || seconds > kLongestSleepSeconds)
        return PyObject_CallOneArg(OriginalSleep, duration);
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (left <= 0)
            break;
        PyObject *part = PyFloat_FromDouble(left < slice ? left : slice);
        PyObject *slept = part ? PyObject_CallOneArg(OriginalSleep, part) : nullptr;
        Py_XDECREF(part);
        if (!slept)
            return nullptr;
        Py_DECREF(slept);
        if (InterruptWaits())
            break;
    }
    Py_RETURN_NONE;
}

PyMethodDef SleepDef = {"sleep", Sleep, METH_O,
                        "sleep(seconds)\n\nDelay execution for a given number of seconds.  The argument may be\n"
                        "a floating point number for subsecond precision."};

// A lock of threading's for one wait, as _thread's lock, whose blocking
// acquire waits in slices.
struct WaitLock {
    PyObject ob_base;
    PyThread_type_lock lock;
    bool locked;
};

PyObject *WaitLockNew(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *self = reinterpret_cast<WaitLock *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->lock = PyThread_allocate_lock();
    self->locked = false;
    if (!self->lock) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

void WaitLockDealloc(PyObject *object)
{
    auto *self = reinterpret_cast<WaitLock *>(object);
    if (self->lock) {
        if (self->locked)
            PyThread_release_lock(self->lock);
        PyThread_free_lock(self->lock);
    }
    PyTypeObject *type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// The lock, within the time (negative: however long); false when the time
// passed, or when an asynchronous exception waits for the thread.
bool TakeWithin(WaitLock *self, double seconds)
{
    if (PyThread_acquire_lock_timed(self->lock, 0, 0) == PY_LOCK_ACQUIRED)
        return true;
    if (seconds == 0)
        return false;
    const bool timed = seconds > 0 && seconds <= kLongestSleepSeconds;
    const auto until =
        timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
              : Clock::time_point::max();
    for (;;) {
        auto part = kSlice;
        if (timed) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0)
                return false;
            if (left < part)
                part = std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
        }
        const long long microseconds = std::chrono::duration_cast<std::chrono::microseconds>(part).count();
        PyThreadState *saved = PyEval_SaveThread();
        const PyLockStatus status = PyThread_acquire_lock_timed(self->lock, microseconds, 0);
        PyEval_RestoreThread(saved);
        if (status == PY_LOCK_ACQUIRED)
            return true;
        if (InterruptWaits())
            return false;
    }
}

PyObject *WaitLockAcquire(PyObject *object, PyObject *args, PyObject *keywords)
{
    static const char *names[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    double timeout = -1;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "|pd:acquire", const_cast<char **>(names), &blocking, &timeout))
        return nullptr;
    if (!blocking && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
        return nullptr;
    }
    if (timeout < 0 && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "timeout value must be positive");
        return nullptr;
    }
    auto *self = reinterpret_cast<WaitLock *>(object);
    const bool taken = TakeWithin(self, blocking ? timeout : 0);
    if (taken)
        self->locked = true;
    return PyBool_FromLong(taken);
}

PyObject *WaitLockEnter(PyObject *object, PyObject *)
{
    auto *self = reinterpret_cast<WaitLock *>(object);
    if (PyThread_acquire_lock_timed(self->lock, 0, 0) != PY_LOCK_ACQUIRED) {
        PyThreadState *saved = PyEval_SaveThread();
        PyThread_acquire_lock_timed(self->lock, -1, 0);
        PyEval_RestoreThread(saved);
    }
    self->locked = true;
    Py_RETURN_TRUE;
}

PyObject *WaitLockRelease(PyObject *object, PyObject *)
{
    auto *self = reinterpret_cast<WaitLock *>(object);
    if (!self->locked) {
        PyErr_SetString(PyExc_RuntimeError, "release unlocked lock");
        return nullptr;
    }
    self->locked = false;
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

PyObject *WaitLockExit(PyObject *object, PyObject *) { return WaitLockRelease(object, nullptr); }

PyObject *WaitLockLocked(PyObject *object, PyObject *)
{
    return PyBool_FromLong(reinterpret_cast<WaitLock *>(object)->locked);
}

PyObject *WaitLockReinit(PyObject *object, PyObject *)
{
    auto *self = reinterpret_cast<WaitLock *>(object);
    PyThread_type_lock fresh = PyThread_allocate_lock();
    if (!fresh) {
        PyErr_SetString(PyExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    // the lock of the thread that forked is dropped, not released
    self->lock = fresh;
    self->locked = false;
    Py_RETURN_NONE;
}

PyMethodDef WaitLockMethods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(WaitLockAcquire)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"release", WaitLockRelease, METH_NOARGS, nullptr},
    {"locked", WaitLockLocked, METH_NOARGS, nullptr},
    {"__enter__", WaitLockEnter, METH_NOARGS, nullptr},
    {"__exit__", WaitLockExit, METH_VARARGS, nullptr},
    {"_at_fork_reinit", WaitLockReinit, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot WaitLockSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(WaitLockNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(WaitLockDealloc)},
    {Py_tp_methods, WaitLockMethods},
    {Py_tp_doc, const_cast<char *>("A lock of threading's for one wait, which hears the thread's asynchronous "
                                   "exceptions")},
    {0, nullptr},
};

PyType_Spec WaitLockSpec = {"threading.wait_lock", sizeof(WaitLock), 0, Py_TPFLAGS_DEFAULT, WaitLockSlots};

} // namespace

bool PythonWaitsInstall(void)
{
    // Kept for the process: threading makes its waits' locks of it.
    PyObject *waitLockType = PyType_FromSpec(&WaitLockSpec);
    if (!waitLockType)
        return false;
    PyObject *time = PyImport_ImportModule("time");
    PyObject *threading = time ? PyImport_ImportModule("threading") : nullptr;
    OriginalSleep = threading ? PyObject_GetAttrString(time, "sleep") : nullptr;
    PyObject *name = OriginalSleep ? PyModule_GetNameObject(time) : nullptr;
    PyObject *sleep = name ? PyCFunction_NewEx(&SleepDef, nullptr, name) : nullptr;
    Py_XDECREF(name);
    const bool ok = sleep && PyObject_SetAttrString(time, "sleep", sleep) == 0 &&
                    PyObject_SetAttrString(threading, "_allocate_lock", waitLockType) == 0;
    Py_XDECREF(sleep);
    Py_XDECREF(threading);
    Py_XDECREF(time);
    return ok;
}
