# Hundreds of calls at once from the page of the real window; included by this folder's CMakeLists.txt.
# It starts some 250 children at once and counts the app's processes and descriptors, so it runs alone.
tw_test(stress_e2e_test LABEL e2e SOURCES stress_e2e_test.cpp DEPS tw_e2e_support
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}" TIMEOUT 900
             RUN_SERIAL TRUE)
target_compile_definitions(stress_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>"
                                                   TW_FAKE_CLAUDE="$<TARGET_FILE:tw_fake_claude>")
add_dependencies(stress_e2e_test tw_e2e_app tw_fake_claude)

# Run output faster than the page takes it; the flood keeps several cores busy, so it too runs alone.
tw_test(flood_e2e_test LABEL e2e SOURCES flood_e2e_test.cpp DEPS tw_e2e_support
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}" TIMEOUT 900
             RUN_SERIAL TRUE)
target_compile_definitions(flood_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>"
                                                  TW_FAKE_CLAUDE="$<TARGET_FILE:tw_fake_claude>")
add_dependencies(flood_e2e_test tw_e2e_app tw_fake_claude)
