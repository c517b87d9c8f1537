# The scripted partner meets the client program itself.
if(TARGET transfer_partner_process_test)
  add_dependencies(transfer_partner_process_test tessmar)
endif()
