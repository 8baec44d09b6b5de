// Checks of how the NVC backend launches the simulator: attached (parent-death-signal
// hook, new session, one reap) and detached, inside a user systemd scope or, without one,
// directly with a warning. No real process is started: the backend's spawner, output query,
// reaper and systemd probe are replaced for the length of one check.
#include "kit.hpp"

using namespace kit::literals;

namespace {

// What a check gets from one harness run: the launch record and the reaped process ids.
struct launch_result {
    // The first positional argument given to Popen: the complete command, with any wrapper in
    // front of the simulator.
    kit::object argv;
    // Holds just the keywords that were really passed, so indexing one that the backend left out
    // raises KeyError instead of reading as None.
    kit::object kwargs;
    // One pid for each call of the replaced reaper, in call order; empty when nothing was reaped.
    kit::object reap_calls;
};

// `(argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=..., systemd_available=...)`
launch_result run_nvc(const kit::call& c, bool detach, bool systemd_available) {
    // c[0] and c[1] are forwarded by position, so a check that calls this must declare monkeypatch
    // and tmp_path as its first two parameters, in that order. Further fixtures such as capsys go
    // after them.
    kit::object result =
        c.module().attr("_run_nvc")(c[0], c[1], "detach"_a = detach, "systemd_available"_a = systemd_available);
    auto [launch_record, reap_calls] = kit::unpack<2>(result);
    auto [argv, kwargs] = kit::unpack<2>(launch_record);
    return {argv, kwargs, reap_calls};
}

// argv[:stop]
kit::object slice_to(const kit::object& sequence, long long stop) {
    // PySlice_New gives a new reference, or null with a Python error set, hence the check. A slice
    // past the end is merely shorter: with stop 4, a two-item argv yields two items, and the
    // comparison fails with both lists shown instead of raising IndexError.
    kit::object slice = kit::check(PySlice_New(Py_None, kit::integer(stop).ptr(), Py_None));
    return sequence[slice];
}

// The type object belongs to the interpreter, so a reference is borrowed, not taken over.
kit::object bool_type() { return kit::object::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)); }

void body(const kit::module& m) {
    m.set("sys", kit::import("sys"));
    m.set("Path", kit::import_from("pathlib", "Path"));

    // The directory that holds vintal_core lies three levels above this file's directory;
    // putting it first makes a checkout (or any tree) test its own layer, not an installed one.
    // `str(Path(__file__).resolve().parents[3])`, resolved by realpath(3): the same text.
    kit::object insert = m.attr("sys").attr("path").attr("insert");
    insert(0, kit::resolved_ancestor(m.attr("Path"), m.attr("__file__"), 3));

    // Both imports must stay below the sys.path insertion, which decides the tree they are found
    // in. The module is kept beside the class because _run_nvc replaces attributes on the module.
    m.set("nvc_backend", kit::import_from("vintal_core.sim.backends", "nvc_backend"));
    m.set("NVCBackend", kit::import_from("vintal_core.sim.backends.nvc_backend", "NVCBackend"));

    // What the replaced Popen hands to the backend: just the attributes set here and wait().
    m.set("_FakeProcess",
          kit::make_class(
              m, "_FakeProcess",
              {
                  {"__init__", kit::function(m, "__init__", {kit::param("self")},
                                             [](const kit::call& c) {
                                                 // The attached check expects this same number in
                                                 // reap_calls; change both together.
                                                 c[0].set_attr("pid", kit::integer(12345));
                                                 // wait() returns this attribute, so the simulator
                                                 // appears to have exited successfully.
                                                 c[0].set_attr("returncode", kit::integer(0));
                                                 // A list can be iterated line by line like a text
                                                 // pipe, but it has no read() or close().
                                                 c[0].set_attr(
                                                     "stdout",
                                                     kit::list({kit::str("cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n")}));
                                                 return kit::none();
                                             },
                                             {.qualname = "_FakeProcess.__init__"})},
                  {"wait", kit::function(m, "wait", {kit::param("self")},
                                         [](const kit::call& c) { return c[0].attr("returncode"); },
                                         {.qualname = "_FakeProcess.wait"})},
              }));

    // Runs the backend once with its outside contacts replaced and returns ((argv, kwargs),
    // reap_calls). monkeypatch undoes the replacements when the check that owns it ends, so they
    // must not be relied on after that.
    m.def("_run_nvc",
          {kit::posonly("monkeypatch"), kit::posonly("tmp_path").annotated(m.attr("Path")),
           kit::kwonly("detach").annotated(bool_type()), kit::kwonly("systemd_available").annotated(bool_type())},
          [](const kit::call& c) {
              const kit::object monkeypatch = c[0];
              const bool detach = c[2].truthy();
              const bool systemd_available = c[3].truthy();
              const kit::object module = c.module();

              kit::object build_dir = c[1] / "build";
              kit::object work_dir = build_dir / "work";
              // Creates build and build/work together. Without exist_ok an existing directory
              // raises FileExistsError, so one tmp_path serves a single run.
              work_dir.attr("mkdir")("parents"_a = true);

              // The lambdas below capture these handles by value, yet each copy refers to the same
              // Python list, so what they append is visible here after the run.
              kit::object popen_calls = kit::list();
              kit::object reap_calls = kit::list();
              kit::object fake_popen = kit::function(module, "fake_popen", {kit::param("argv"), kit::varkw("kwargs")},
                                                     [popen_calls](const kit::call& call) {
                                                         // call[0] is the command and call[1] the dict that
                                                         // gathers the remaining keywords. A second
                                                         // positional argument would have no parameter to go
                                                         // to, so the launch must pass its options by name.
                                                         kit::append(popen_calls, kit::tuple({call[0], call[1]}));
                                                         return call.module().attr("_FakeProcess")();
                                                     },
                                                     {.qualname = "_run_nvc.<locals>.fake_popen"});

              // Answers with the same path whatever is asked, so the result does not depend on the
              // cocotb installation. The attribute is set on the object that nvc_backend calls
              // subprocess; if that is the standard module, its other users see the replacement
              // too until monkeypatch undoes it.
              monkeypatch.attr("setattr")(
                  module.attr("nvc_backend").attr("subprocess"), "check_output",
                  kit::function(module, "<lambda>", {kit::varargs("args"), kit::varkw("kwargs")},
                                [](const kit::call&) { return kit::str("/tmp/libcocotbvhpi_nvc.so"); },
                                {.qualname = "_run_nvc.<locals>.<lambda>"}));
              monkeypatch.attr("setattr")(module.attr("nvc_backend").attr("subprocess"), "Popen", fake_popen);
              // Notes the pid and does nothing else, since 12345 may belong to a real process on
              // this machine.
              monkeypatch.attr("setattr")(module.attr("nvc_backend"), "_reap_process_group",
                                          kit::function(module, "<lambda>", {kit::param("proc")},
                                                        [reap_calls](const kit::call& call) {
                                                            kit::append(reap_calls, call[0].attr("pid"));
                                                            return kit::none();
                                                        },
                                                        {.qualname = "_run_nvc.<locals>.<lambda>"}));
              // Makes the probe's answer an input of the check, independent of whether the host
              // runs a user systemd.
              monkeypatch.attr("setattr")(
                  module.attr("nvc_backend"), "_systemd_run_user_available",
                  kit::function(module, "<lambda>", {},
                                [systemd_available](const kit::call&) { return kit::boolean(systemd_available); },
                                {.qualname = "_run_nvc.<locals>.<lambda>"}));
              // A value exported in the developer's shell could otherwise leak into the attached
              // run. raising=False accepts that the variable is usually not set.
              monkeypatch.attr("delenv")("QX_SIM_DETACH", "raising"_a = false);

              kit::object extra_env = kit::dict();
              // The request to detach travels in extra_env alone; an attached run passes an empty
              // dict.
              if (detach) kit::set_item(extra_env, "QX_SIM_DETACH", kit::str("1"));

              kit::object backend = module.attr("NVCBackend")();
              backend.attr("_run_cocotb")("tb_top", "test_tb_top", build_dir, "work", nullptr, "vhdl", extra_env);
              // Exactly one launch: a scope has to wrap the simulator's command, not start a
              // second process. It also guarantees that popen_calls[0] below exists.
              KIT_ASSERT(c, kit::length(popen_calls), ==, 1);
              return kit::tuple({popen_calls[0], reap_calls});
          });

    m.def("test_nvc_default_installs_pdeathsig_and_reaps", {kit::param("monkeypatch"), kit::param("tmp_path")},
          [](const kit::call& c) {
              // systemd is reported as available here on purpose: availability alone must not move
              // an attached run into a scope, so argv still begins with nvc.
              auto [argv, kwargs, reap_calls] = run_nvc(c, false, true);
              KIT_ASSERT(c, argv[0], ==, "nvc");
              KIT_ASSERT(c, kwargs["start_new_session"], is, true);
              // Compared by identity with the backend's own function, which _run_nvc leaves
              // unreplaced; a wrapper around it would fail.
              KIT_ASSERT(c, kwargs["preexec_fn"], is, c.module().attr("nvc_backend").attr("_set_pdeathsig"));
              // List equality also pins the number of calls: reaping twice would give [12345,
              // 12345] and fail.
              KIT_ASSERT(c, reap_calls, ==, kit::list({kit::integer(12345)}));
              return kit::none();
          });

    m.def("test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap",
          {kit::param("monkeypatch"), kit::param("tmp_path")}, [](const kit::call& c) {
              auto [argv, kwargs, reap_calls] = run_nvc(c, true, true);
              KIT_ASSERT(
                  c, slice_to(argv, 4), ==,
                  kit::list({kit::str("systemd-run"), kit::str("--user"), kit::str("--scope"), kit::str("--quiet")}));
              // Indices 0 to 3 are the wrapper, so index 4 must already be the simulator, with no
              // further systemd-run option in between.
              KIT_ASSERT(c, argv[4], ==, "nvc");
              // The key has to be present with the value None; leaving preexec_fn out of the
              // launch would raise KeyError here.
              KIT_ASSERT(c, kwargs["preexec_fn"], is, nullptr);
              KIT_ASSERT(c, reap_calls, ==, kit::list());
              return kit::none();
          });

    m.def("test_nvc_detach_falls_back_without_pdeathsig_or_reap",
          {kit::param("monkeypatch"), kit::param("tmp_path"), kit::param("capsys")}, [](const kit::call& c) {
              // Same request as the scope check with only the probe's answer changed, so the
              // differing argv[0] comes from that answer.
              auto [argv, kwargs, reap_calls] = run_nvc(c, true, false);
              KIT_ASSERT(c, argv[0], ==, "nvc");
              KIT_ASSERT(c, kwargs["preexec_fn"], is, nullptr);
              KIT_ASSERT(c, reap_calls, ==, kit::list());
              // A substring test on captured stdout: the warning may have text around it, but
              // printing it to stderr would fail. readouterr() also empties the capture, so a
              // second call would not return this text again.
              KIT_ASSERT(c, "QX_SIM_DETACH requested but `systemd-run --user` is unavailable", in,
                         c[2].attr("readouterr")().attr("out"));
              return kit::none();
          });
}

}  // namespace

KIT_MODULE(test_nvc_launch_detach, nullptr, body)
