# The patch tests make bzip2-compressed blocks as bsdiff writes them.
target_link_libraries(${target} PRIVATE BZip2::BZip2)
