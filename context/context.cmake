# The application configuration document and the build settings are checked
# and turned into headers when the project is configured. Both files (and the
# generator) are configure dependencies, so editing one re-runs this step at
# the next build, and a broken document stops that build with the
# generator's message.
#
# Generated: ${VELLMORA_GENERATED_DIR}/context/config.hpp         (vellmora::app_config)
#            ${VELLMORA_GENERATED_DIR}/context/build_settings.hpp (vellmora::build_settings)

set(VELLMORA_CONTEXT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELLMORA_CONTEXT_GENERATOR ${VELLMORA_CONTEXT_DIR}/generate_context.py)
set(VELLMORA_CONFIG_DOCUMENT ${VELLMORA_CONTEXT_DIR}/config.json)
set(VELLMORA_BUILD_SETTINGS ${VELLMORA_CONTEXT_DIR}/build_settings.json)

set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${VELLMORA_CONTEXT_GENERATOR} ${VELLMORA_CONFIG_DOCUMENT} ${VELLMORA_BUILD_SETTINGS})

execute_process(
  COMMAND ${PYTHON3} ${VELLMORA_CONTEXT_GENERATOR}
    --config ${VELLMORA_CONFIG_DOCUMENT}
    --settings ${VELLMORA_BUILD_SETTINGS}
    --project-version ${PROJECT_VERSION}
    --out-dir ${VELLMORA_GENERATED_DIR}/context
  RESULT_VARIABLE vellmora_context_result
  ERROR_VARIABLE vellmora_context_error
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT vellmora_context_result EQUAL 0)
  message(FATAL_ERROR "The application configuration is broken:\n${vellmora_context_error}")
endif()
