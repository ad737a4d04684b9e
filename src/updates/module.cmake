# libcurl for the streamed package download, libsodium for the installer's
# temporary names.
target_link_libraries(${VELLMORA_TARGET} ${VELLMORA_TARGET_SCOPE} PkgConfig::CURL PkgConfig::SODIUM)
