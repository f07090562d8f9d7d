# Shared by every package of this directory: one CMake build of the project's source tree
# (this repository, three levels above the package directory unless ORSO_SOURCE_DIR says otherwise),
# optimised for size, with the bus layer on OpenWrt's libubus.

PKG_VERSION:=0.1.0
PKG_RELEASE:=1
PKG_LICENSE:=Proprietary
PKG_MAINTAINER:=orso <dev@orso.invalid>

ORSO_SOURCE_DIR ?= $(abspath $(CURDIR)/../../..)

include $(INCLUDE_DIR)/package.mk
include $(INCLUDE_DIR)/cmake.mk

TARGET_CFLAGS += -Os
TARGET_CXXFLAGS += -Os
CMAKE_OPTIONS += \
	-DCMAKE_BUILD_TYPE=MinSizeRel \
	-DBUILD_TESTING=OFF \
	-DWITH_LIBUBUS=ON

# The source is this working tree, not a download.
define Build/Prepare
	mkdir -p $(PKG_BUILD_DIR)
	$(CP) $(ORSO_SOURCE_DIR)/CMakeLists.txt $(ORSO_SOURCE_DIR)/cmake $(ORSO_SOURCE_DIR)/common \
		$(ORSO_SOURCE_DIR)/liborsolog $(ORSO_SOURCE_DIR)/libmodel $(ORSO_SOURCE_DIR)/ubus \
		$(ORSO_SOURCE_DIR)/ucilink $(ORSO_SOURCE_DIR)/updater $(ORSO_SOURCE_DIR)/vantrad \
		$(ORSO_SOURCE_DIR)/fleetd $(ORSO_SOURCE_DIR)/sim $(ORSO_SOURCE_DIR)/fuzz \
		$(ORSO_SOURCE_DIR)/tests $(ORSO_SOURCE_DIR)/bench $(PKG_BUILD_DIR)/
endef

# Only this package's targets are built (the tree also holds tests, benchmarks and fuzzers).
define Build/Compile
	$(call Build/Compile/Default,$(ORSO_TARGETS))
endef
