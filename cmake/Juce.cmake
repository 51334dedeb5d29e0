# JUCE 7.0.5 from Debian, compiled once into one static library that every target links.

find_package(JUCE CONFIG REQUIRED)

add_library(t2_juce STATIC)
target_link_libraries(t2_juce
  PRIVATE
    juce::juce_audio_utils
    juce::juce_audio_processors
    juce::juce_audio_formats
    juce::juce_audio_devices
    juce::juce_audio_basics
    juce::juce_gui_extra
    juce::juce_gui_basics
    juce::juce_graphics
    juce::juce_data_structures
    juce::juce_events
    juce::juce_core
  PUBLIC
    # No juce_recommended_config_flags: its only settings are "-g -O0" for Debug and "-O3" for
    # Release, which would override the debug-information and optimisation levels chosen here
    # (cmake/Toolchain.cmake) for every target that links JUCE.
    # Debian's JUCE decodes images with the system's libpng and libjpeg.
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

target_compile_definitions(t2_juce
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
  INTERFACE
    $<TARGET_PROPERTY:t2_juce,COMPILE_DEFINITIONS>)

target_include_directories(t2_juce
  INTERFACE
    $<TARGET_PROPERTY:t2_juce,INCLUDE_DIRECTORIES>)

set_target_properties(t2_juce PROPERTIES
  POSITION_INDEPENDENT_CODE TRUE
  VISIBILITY_INLINES_HIDDEN TRUE
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)
