# helmish: Helm-style template rendering over the gotmpl engine.
add_library(helmish ${CMAKE_CURRENT_LIST_DIR}/helmish.cpp ${CMAKE_CURRENT_LIST_DIR}/template_cache.cpp)
target_include_directories(helmish PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(helmish PUBLIC gotmpl brivel_util)
