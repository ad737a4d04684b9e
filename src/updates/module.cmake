# URL parsing for the trust rule, libcurl for the streamed package download,
# libsodium for the installer's temporary names.
target_link_libraries(${VELLMORA_TARGET} ${VELLMORA_TARGET_SCOPE} Boost::url PkgConfig::CURL PkgConfig::SODIUM)
