# The command bodies build on the application's managed state and desktop
# helpers (src/app), which in turn links this library; the two static
# libraries resolve each other at the final link.
target_link_libraries(${VELLMORA_TARGET} ${VELLMORA_TARGET_SCOPE} vellmora_app)
