# The client program, flooded by the test's own GUI (gui_flood.py) with python3.
add_dependencies(ui_gui_flood_test tessmar)
# The wrong logins' test waits out the console's minute.
tessmar_waiting_tests(ui_gui_flood_test GuiFlood.WrongLoginsReachTheConsoleAndTheGuiAFewAMinute)
