# The client program, flooded by the test's own GUI (gui_flood.py) with python3.
add_dependencies(ui_gui_flood_test tessmar)
