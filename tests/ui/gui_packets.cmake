# The GUI packet tests build downloads in the download tests' pool fixture
# and run the test's own GUI decoder (gui_client.py) with python3.
target_link_libraries(ui_gui_packets_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
