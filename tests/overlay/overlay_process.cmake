# The independent nodes question the client program itself.
add_dependencies(overlay_overlay_process_test tessmar)
# The index floods (a quarter of their time or less on a processor, with
# their scripts, when instrumented).
tessmar_instrumented_waiting_tests(overlay_overlay_process_test
  "OverlayProcess.CostlySearches*:OverlayProcess/SearchFloods.*:OverlayProcess.PublicationsUnderAFullKey*:OverlayProcess.OneAddressCannotPush*")
