# The test suites built for Windows: those that need no pseudo-terminal, no
# simulator program and no MQTT broker. Suites that write the settings store
# through its Linux file (XDG_CONFIG_HOME), or limit a file size with
# setrlimit (ViewsFixture.h), are left out: on Windows the store
# is the registry, which tst_registrystore tries. Each entry: suite, folder,
# libraries.
set(TUM_WINDOWS_SUITES
  "tst_framecodec protocol tum_protocol"
  "tst_pipeline protocol tum_protocol"
  "tst_scheduler protocol tum_protocol"
  "tst_unitsession protocol tum_protocol"
  "tst_statusdecoding device tum_device"
  "tst_settingcommands device tum_device"
  "tst_recordgrid device tum_device_ui"
  "tst_panelreplies device tum_device_ui"
  "tst_recordsdelete device tum_device_ui"
  "tst_panelcycle device tum_protocol,tum_device_ui"
  "tst_linecommands link tum_link"
  "tst_portconnection link tum_link"
  "tst_networkaddress link tum_link"
  "tst_rfc2217codec link tum_rfc2217"
  "tst_terminalpipeline terminal tum_terminal"
  "tst_csv views tum_views"
  "tst_trendhistory views tum_views"
  "tst_trendwindow views tum_views,tum_sim"
  "tst_unitmodel sim tum_sim"
  "tst_simconsole sim tum_sim"
  "tst_linepacer sim tum_sim"
  "tst_qttranslations app tum_app"
  "tst_registrystore windows tum_link"
)

foreach(entry IN LISTS TUM_WINDOWS_SUITES)
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 folder)
  list(GET entry 2 libs)
  string(REPLACE "," ";" libs "${libs}")
  file(GLOB extra_headers ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  tum_add_test(${name} SOURCES ${folder}/${name}.cpp ${extra_headers} LIBS ${libs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
endforeach()

tum_add_test(tst_fuzzcorpus SOURCES fuzz/tst_fuzzcorpus.cpp LIBS tum_fuzz_entry)
target_compile_definitions(tst_fuzzcorpus PRIVATE
  TUM_FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
