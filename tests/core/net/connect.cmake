# The unanswered connect waits out its 8 s on the kernel.
tessmar_waiting_tests(core_net_connect_test ConnectTest.ConnectWithoutAnswerTimesOutAfter8000ms)
