# The GUI packet tests build downloads in the download tests' pool fixture
# and run the test's own GUI decoder (gui_client.py) with python3.
target_sources(ui_gui_packets_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
                                          ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
