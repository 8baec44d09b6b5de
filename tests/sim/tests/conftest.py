# The sample check modules fail on purpose: the tests here run them in pytest runs of their own.
collect_ignore = ["sample"]
