# Remote control runs in the client program itself, driven by the test's
# own GUI client (gui_client.py) with python3.
add_dependencies(ui_gui_process_test tessmar)
tessmar_waiting_tests(ui_gui_process_test
  "GuiStory.*:GuiProcess.HostileVisitorsStopNothingFreezeNothingBloatNothing:GuiProcess.StatusComesUploadFirstAndSurvivesOffAndOnInOneBurst")
