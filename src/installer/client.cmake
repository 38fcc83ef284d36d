# The installer client: its libcurl transport needs OpenSSL directly to add
# the extra CA certificates to the TLS context.
target_link_libraries(updater_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)

updater_test(installer_models_test SOURCES models_test.cpp LABELS unit)
updater_test(installer_client_test SOURCES client_test.cpp LABELS unit)
