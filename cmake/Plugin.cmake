# The plug-in in its formats. Every format's wrapper links the processor library, which brings
# JUCE's modules through t2_juce; the wrappers themselves are compiled here.

set(T2_LV2_URI "urn:orvane:tessel2")

juce_add_plugin(Tessel2Plugin
  PRODUCT_NAME "Tessel2"
  COMPANY_NAME "Orvane"
  PLUGIN_MANUFACTURER_CODE Orvn
  PLUGIN_CODE Ts2m
  FORMATS VST3 LV2 Standalone
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  VST3_CATEGORIES Fx Mastering
  LV2URI "${T2_LV2_URI}"
  COPY_PLUGIN_AFTER_BUILD FALSE)

# Debian's JUCE ignores the LV2URI argument; the wrapper reads this definition instead.
target_compile_definitions(Tessel2Plugin PUBLIC JucePlugin_LV2URI="${T2_LV2_URI}"
  # No VST2 SDK here, so the VST3 does not claim to replace a VST2 build.
  JUCE_VST3_CAN_REPLACE_VST2=0)

target_link_libraries(Tessel2Plugin PRIVATE t2_processor t2_warnings)
# The editor's web view starts its helper from beside each format's binary.
t2_add_webview_helper_to_bundle(Tessel2Plugin)

# The processor library's entry object must be linked even though nothing in the wrapper
# names the processor class.
target_sources(Tessel2Plugin PRIVATE "${PROJECT_SOURCE_DIR}/processor/PluginEntry.cpp")

set(T2_PLUGIN_ARTEFACTS "${CMAKE_BINARY_DIR}/Tessel2Plugin_artefacts/$<CONFIG>")

# The processor's tests load the built binaries through JUCE's hosting.
if(TARGET processor_tests)
  t2_define_in_files_that_use(processor_tests T2_VST3_BINARY "$<TARGET_FILE:Tessel2Plugin_VST3>"
    HEADERS PluginHostingSupport.h)
  t2_define_in_files_that_use(processor_tests T2_LV2_BUNDLE "$<TARGET_FILE_DIR:Tessel2Plugin_LV2>"
    HEADERS PluginHostingSupport.h)
  add_dependencies(processor_tests Tessel2Plugin_VST3 Tessel2Plugin_LV2)
endif()

# lilv reads the generated LV2 manifest as any LV2 host would.
if(T2_BUILD_TESTS)
  find_program(T2_LV2INFO lv2info REQUIRED)
  add_test(NAME Lv2.ManifestReadsInLilv COMMAND "${T2_LV2INFO}" "${T2_LV2_URI}")
  set_tests_properties(Lv2.ManifestReadsInLilv PROPERTIES
    LABELS processor
    ENVIRONMENT "LV2_PATH=$<TARGET_FILE_DIR:Tessel2Plugin_LV2>/.."
    PASS_REGULAR_EXPRESSION "Name: +Tessel2.*AudioPort.*InputPort.*AudioPort.*OutputPort")
endif()

# The hostile-host program loads the built VST3 (tests/processor/host/programs).
if(TARGET host_tests)
  target_compile_definitions(host_tests PRIVATE T2_VST3_BINARY="$<TARGET_FILE:Tessel2Plugin_VST3>")
  add_dependencies(host_tests Tessel2Plugin_VST3)
endif()
