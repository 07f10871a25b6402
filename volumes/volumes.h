#pragma once

#include "fstab.h"

// The program's one volume table, read from /etc/recovery.fstab at start.
void read_volume_table();
FstabEntry* find_volume(const char* path);
int mount_volume(const char* path);    // 0 mounted (or needs no mounting), -1 failure
int unmount_volume(const char* path);  // 0 not mounted afterwards, -1 failure
int format_volume(const char* volume); // 0 formatted, -1 failure
