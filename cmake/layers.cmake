# The layers of core/, written once: the build takes each library's sources
# from these folders, and check_layers.cmake checks includes against them.
# Each layer uses only the ones below it.
#   1  threads, memory, files, the host-name settings, and the services every
#      layer calls: log, options, the alert core, translation
#   2  the HTTP client, and the host: initialisation and the system report,
#      start-up rules of the launch argument, preference files
#   3  the install engine
#   4  the UI toolkit: window, GL context, shaders, textures, fonts, widgets
# app/ and tools/ sit above them all (layer 5).
set(SKYRELM_LAYER_1 thread memory files config services)
set(SKYRELM_LAYER_2 sockets host)
set(SKYRELM_LAYER_3 installer)
set(SKYRELM_LAYER_4 OGL TEX widgets)
# The only folders of core/ that may include SDL or GL headers.
set(SKYRELM_WINDOW_FOLDERS OGL TEX)
# The UI toolkit does not know the engine: the pages of app/ bring them together.
set(SKYRELM_ENGINE_BLIND ${SKYRELM_LAYER_4})
# What app/ and tools/ may include of the engine: the job record and plain
# value headers. The steps themselves are strung together by the run alone.
set(SKYRELM_ENGINE_FACE
  installer/ins_run.h installer/ins_source.h installer/ins_server.h installer/ins_registry.h
  installer/ins_copies.h installer/ins_resume.h installer/ins_md5.h installer/ins_temp.h installer/ins_sign.h)
